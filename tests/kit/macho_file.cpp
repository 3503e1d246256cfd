/*
 * Reads a 64-bit Mach-O image from memory and judges it against what a release needs. read_macho
 * walks the load commands and hands the signature command to read_signature, which hashes the
 * pages again with sha256 and counts those that match. release_problems then compares the
 * filled-in MachO with the wanted CPU and minimum version. An image that cannot be parsed gives an
 * empty optional and a reason, while one that parses but is unsuitable gives a list of problems.
 * The header and load commands are read little-endian, the signature big-endian.
 */
#include "macho_file.h"

#include <algorithm>
#include <cstring>

namespace kit {
namespace {

// `bits` must be from 1 to 31, since a shift by 32 is undefined; the callers pass constants from 2
// to 25.
std::uint32_t rotate_right(std::uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

// Entry i goes into round i of compress, so the order matters as much as the values.
constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// One 64-byte block into the state.
void compress(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    // Each byte is widened before the shift: a plain uint8_t would become a signed int, which a
    // byte of 0x80 or more overflows when shifted by 24.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  // Each further word needs words up to 16 places back, so they are filled in ascending order. The
  // sums rely on unsigned arithmetic wrapping at 32 bits.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 =
        rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 =
        rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<std::uint32_t, 8> v = state;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 =
        rotate_right(v[4], 6) ^ rotate_right(v[4], 11) ^ rotate_right(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + ROUND_CONSTANTS[i] + w[i];
    const std::uint32_t s0 =
        rotate_right(v[0], 2) ^ rotate_right(v[0], 13) ^ rotate_right(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const std::uint32_t t2 = s0 + majority;
    // The whole right-hand side is built from the old values before the assignment, so the eight
    // words shift along without temporaries.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  // The block's result is added to the state it started from, which is why the rounds work on a
  // copy.
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

// The caller must make sure that four bytes exist at `at`, as string_view's [] does not check. The
// cast to uint8_t keeps a char above 0x7f from being sign-extended over the higher bytes.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::uint32_t big32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The top 16 bits are the major version, then a byte each for minor and patch. A zero patch is
// dropped: 0x000b0000 gives "11.0" and 0x000a0f01 gives "10.15.1".
std::string version_text(std::uint32_t packed) {
  std::string text = std::to_string(packed >> 16) + "." + std::to_string((packed >> 8) & 0xff);
  if ((packed & 0xff) != 0) text += "." + std::to_string(packed & 0xff);
  return text;
}

constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t CPU_ARM64 = 0x0100000c;
constexpr std::uint32_t CPU_X86_64 = 0x01000007;
constexpr std::uint32_t LC_LOAD_DYLIB = 0xc;
// The high bit is part of the command number here and in the next constant, so commands are
// compared whole, without masking.
constexpr std::uint32_t LC_LOAD_WEAK_DYLIB = 0x80000018;
constexpr std::uint32_t LC_REEXPORT_DYLIB = 0x8000001f;
constexpr std::uint32_t LC_CODE_SIGNATURE = 0x1d;
constexpr std::uint32_t LC_VERSION_MIN_MACOSX = 0x24;
constexpr std::uint32_t LC_BUILD_VERSION = 0x32;
constexpr std::uint32_t SUPER_BLOB = 0xfade0cc0;
constexpr std::uint32_t CODE_DIRECTORY = 0xfade0c02;
constexpr std::uint8_t HASH_SHA256 = 2;

// The CodeDirectory of the signature at `offset` (`size` bytes), its page
// hashes checked against the file; absent with `why` when it is malformed.
std::optional<CodeSignature> read_signature(std::string_view bytes, std::uint32_t offset,
                                            std::uint32_t size, std::string& why) {
  // The sum is taken in 64 bits so that a large offset and size cannot wrap past the check. The
  // magic is read last, once the bounds are known to hold.
  if (std::uint64_t{offset} + size > bytes.size() || size < 12 ||
      big32(bytes, offset) != SUPER_BLOB) {
    why = "the code signature is not a signature blob inside the file";
    return std::nullopt;
  }
  const std::string_view blob = bytes.substr(offset, size);
  const std::uint32_t count = big32(blob, 8);
  // An index entry is eight bytes, a type and an offset from the blob's start. The bound wants the
  // whole entry inside the blob: entry 0 takes bytes 12 to 19, so it needs a blob of 20 bytes.
  for (std::uint32_t i = 0; i < count && 12 + 8 * (i + 1) <= blob.size(); ++i) {
    const std::uint32_t type = big32(blob, 12 + 8 * i);
    const std::uint32_t at = big32(blob, 16 + 8 * i);
    if (type != 0) continue;  // the CodeDirectory's slot
    // The 44 bytes take in every fixed field read below, the last of them at byte 39. Leaving the
    // loop here ends in the "holds no CodeDirectory" message.
    if (std::uint64_t{at} + 44 > blob.size() || big32(blob, at) != CODE_DIRECTORY) break;
    const std::string_view directory = blob.substr(at);
    CodeSignature signature;
    signature.offset = offset;
    signature.flags = big32(directory, 12);
    const std::uint32_t hash_offset = big32(directory, 16);
    const std::uint32_t ident_offset = big32(directory, 20);
    const std::uint32_t code_slots = big32(directory, 28);
    signature.code_limit = big32(directory, 32);
    const std::uint8_t hash_size = static_cast<std::uint8_t>(directory[36]);
    const std::uint8_t hash_type = static_cast<std::uint8_t>(directory[37]);
    const std::uint8_t page_shift = static_cast<std::uint8_t>(directory[39]);
    // An offset outside the directory leaves the identifier empty. Without a closing NUL, find
    // gives npos and the name runs to the end of the view.
    if (ident_offset < directory.size()) {
      const std::string_view rest = directory.substr(ident_offset);
      signature.identifier = std::string(rest.substr(0, rest.find('\0')));
    }
    // These checks come before the loop because it relies on them: the slot table lies inside the
    // directory, so memcmp stays in bounds, and the shift is at most 24. The product is 64-bit so
    // that a huge slot count cannot wrap.
    if (hash_type != HASH_SHA256 || hash_size != 32 || page_shift == 0 || page_shift > 24 ||
        std::uint64_t{hash_offset} + std::uint64_t{code_slots} * 32 > directory.size() ||
        signature.code_limit > bytes.size()) {
      why = "the CodeDirectory is malformed or hashes other than with SHA-256";
      return std::nullopt;
    }
    const std::size_t page = std::size_t{1} << page_shift;
    signature.pages = code_slots;
    for (std::uint32_t slot = 0; slot < code_slots; ++slot) {
      const std::size_t start = std::size_t{slot} * page;
      // A slot that starts at or past the limit has no bytes to hash. It still counts in `pages`,
      // so the mismatch shows up in release_problems.
      if (start >= signature.code_limit) break;
      // The last page may be short: with a limit of 8292 and 4096-byte pages, slot 2 starts at
      // 8192 and hashes 100 bytes.
      const std::size_t length = std::min<std::size_t>(page, signature.code_limit - start);
      const auto digest = sha256(bytes.substr(start, length));
      if (std::memcmp(digest.data(), directory.data() + hash_offset + std::size_t{slot} * 32, 32) ==
          0) {
        ++signature.pages_matching;
      }
    }
    return signature;
  }
  why = "the code signature holds no CodeDirectory";
  return std::nullopt;
}

}  // namespace

// Whole blocks are hashed in place, and only the remainder is copied, into a buffer with room for
// the padding.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) {
    compress(state, reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
  }
  // The last block or two: the rest, a 1 bit, zeros, the length in bits.
  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = bytes.size() - whole;
  std::memcpy(tail.data(), bytes.data() + whole, rest);
  tail[rest] = 0x80;
  // The padding needs nine bytes, 0x80 and an 8-byte length. A rest of 55 just fits one block (55
  // + 9 = 64), while 56 needs a second.
  const std::size_t blocks = rest + 9 > 64 ? 2 : 1;
  const std::uint64_t bits = std::uint64_t{bytes.size()} * 8;
  // Written backwards from the end of the last block, lowest byte first, which leaves the length
  // big-endian.
  for (int i = 0; i < 8; ++i)
    tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t block = 0; block < blocks; ++block) compress(state, tail.data() + 64 * block);
  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

// `why` is set only on failure. If several commands state a minimum version, the last one wins.
std::optional<MachO> read_macho(std::string_view bytes, std::string& why) {
  // The header is 32 bytes long. Because the magic is read little-endian, a byte-swapped, 32-bit
  // or universal file is refused here too.
  if (bytes.size() < 32 || little32(bytes, 0) != MH_MAGIC_64) {
    why = "not a 64-bit Mach-O file";
    return std::nullopt;
  }
  MachO file;
  const std::uint32_t cpu = little32(bytes, 4);
  file.cpu = cpu == CPU_ARM64 ? "arm64" : cpu == CPU_X86_64 ? "x86_64" : std::to_string(cpu);
  const std::uint32_t commands = little32(bytes, 16);
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < commands; ++i) {
    if (at + 8 > bytes.size()) {
      why = "a load command runs past the end of the file";
      return std::nullopt;
    }
    const std::uint32_t command = little32(bytes, at);
    const std::uint32_t size = little32(bytes, at + 4);
    // A command's size includes its own eight-byte start. A smaller one is refused, as a size of 0
    // would leave `at` where it is and read the same command again.
    if (size < 8 || at + size > bytes.size()) {
      why = "a load command runs past the end of the file";
      return std::nullopt;
    }
    const std::string_view body = bytes.substr(at, size);
    // The minimum version is at byte 12 here, after the platform, but at byte 8 in the older
    // command below.
    if (command == LC_BUILD_VERSION && size >= 16) {
      file.minimum_version = version_text(little32(body, 12));
    } else if (command == LC_VERSION_MIN_MACOSX && size >= 12) {
      file.minimum_version = version_text(little32(body, 8));
    } else if ((command == LC_LOAD_DYLIB || command == LC_LOAD_WEAK_DYLIB ||
                command == LC_REEXPORT_DYLIB) &&
               size >= 12) {
      // The name's offset counts from the start of the command, and the text ends at the first NUL
      // of its padding.
      const std::uint32_t name = little32(body, 8);
      if (name < size) {
        const std::string_view rest = body.substr(name);
        file.libraries.emplace_back(rest.substr(0, rest.find('\0')));
      }
    } else if (command == LC_CODE_SIGNATURE && size >= 16) {
      // The signature's offset counts from the start of the file, so the whole file is passed, not
      // `body`. A malformed signature fails the read rather than passing for an unsigned file.
      std::optional<CodeSignature> signature =
          read_signature(bytes, little32(body, 8), little32(body, 12), why);
      if (!signature) return std::nullopt;
      file.signature = std::move(signature);
    }
    at += size;
  }
  return file;
}

std::vector<std::string> release_problems(const MachO& file, std::string_view cpu,
                                          std::string_view minimum) {
  std::vector<std::string> problems;
  if (file.cpu != cpu) problems.push_back("CPU " + file.cpu + ", not " + std::string(cpu));
  // The versions are compared as text, and version_text writes at least major and minor, so a
  // `minimum` of "11" would not match "11.0".
  if (file.minimum_version != minimum) {
    problems.push_back(
        "minimum macOS " +
        (file.minimum_version.empty() ? std::string("unstated") : file.minimum_version) + ", not " +
        std::string(minimum));
  }
  for (const std::string& library : file.libraries) {
    if (library != "/usr/lib/libSystem.B.dylib") problems.push_back("links " + library);
  }
  if (file.libraries.empty()) problems.push_back("links no libSystem");
  // This goes by the CPU asked for, not the one found: an unsigned x86_64 file checked as arm64 is
  // reported for both its CPU and its missing signature.
  if (cpu == "arm64") {
    if (!file.signature) {
      problems.push_back("no code signature: Apple Silicon kills an unsigned arm64 executable");
    } else {
      const CodeSignature& signature = *file.signature;
      if ((signature.flags & 0x2) == 0) problems.push_back("the signature is not ad hoc");
      // The hashes must end exactly where the signature begins; a limit of 8192 with a signature
      // at 8292 leaves 100 bytes uncovered.
      if (signature.code_limit != signature.offset) {
        problems.push_back("the signature covers " + std::to_string(signature.code_limit) +
                           " bytes, not the " + std::to_string(signature.offset) + " before it");
      }
      // pages_matching grows at most once per slot, so the subtraction cannot go below zero.
      if (signature.pages_matching != signature.pages) {
        problems.push_back(std::to_string(signature.pages - signature.pages_matching) + " of " +
                           std::to_string(signature.pages) + " pages do not match their hashes");
      }
    }
  }
  return problems;
}

}  // namespace kit
