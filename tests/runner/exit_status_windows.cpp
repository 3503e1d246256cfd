// How a child ended on Windows: its exit code, or the NTSTATUS of a crash.
#include <cstdio>

#include "exit_status.h"

namespace runner {

std::optional<std::uint32_t> ExitStatus::crash_status() const {
  // The two top bits of an NTSTATUS give its severity; 3 is an error.
  if ((exit_code_ >> 30) == 3) return exit_code_;
  return std::nullopt;
}

std::optional<int> ExitStatus::code() const {
  if (crash_status()) return std::nullopt;
  return static_cast<int>(exit_code_);
}

std::optional<int> ExitStatus::signal() const { return std::nullopt; }

std::string ExitStatus::debug() const {
  if (const auto status = crash_status()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(*status));
    return std::string("exit status: ") + hex;
  }
  return "exit status: " + std::to_string(exit_code_);
}

}  // namespace runner
