// What a Mach-O executable says of itself, as macOS reads it before it runs
// one: its CPU, the oldest macOS it asks for, the libraries it loads, and
// its code signature, whose page hashes must match the file (Apple Silicon
// kills an arm64 executable without a valid one). Read from the file's
// bytes, on any system: the release archives for macOS are built and
// checked on Linux.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// The SHA-256 digest of `bytes` (FIPS 180-4).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// A code signature's CodeDirectory, and whether its page hashes match.
struct CodeSignature {
  std::uint32_t offset = 0;      // where the signature starts in the file
  std::uint32_t code_limit = 0;  // the bytes its hashes cover, from the start
  std::uint32_t flags = 0;       // 0x2: ad hoc (no identity signed it)
  std::string identifier;
  std::size_t pages = 0;
  std::size_t pages_matching = 0;  // pages whose SHA-256 is the one recorded
};

struct MachO {
  std::string cpu;                     // "arm64", "x86_64", or the number
  std::string minimum_version;         // "11.0", from LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX
  std::vector<std::string> libraries;  // each LC_LOAD_DYLIB, weak and re-exported ones too
  std::optional<CodeSignature> signature;
};

// Reads `bytes` as a 64-bit Mach-O executable (little-endian, as both of
// macOS's CPUs are); absent, with `why`, when it is not one or its load
// commands run outside it.
std::optional<MachO> read_macho(std::string_view bytes, std::string& why);

// What is wrong with `file` for a release archive: a CPU other than `cpu`,
// a minimum macOS other than `minimum`, a library other than libSystem, and
// for arm64 a missing ad-hoc signature or one that does not cover the whole
// file before it with matching hashes. Empty when nothing is.
std::vector<std::string> release_problems(const MachO& file, std::string_view cpu,
                                          std::string_view minimum);

}  // namespace kit
