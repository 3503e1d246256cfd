/*
 * Turns a raw process status into an exit code, a signal and message text, with separate
 * definitions for Windows and POSIX. success() and debug() build on the same classification as
 * code(), so the three agree.
 */
#include "exit_status.h"

#ifdef _WIN32
#include <cstdio>
#else
#include <sys/wait.h>

#include "platform.h"
#endif

namespace support {

bool ExitStatus::success() const { return code() == 0; }

#ifdef _WIN32

// For example, 0xC0000005 >> 30 is 3, a crash, while 255 >> 30 is 0, a plain exit code.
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
    // "0x", eight digits and the final NUL take 11 of the 16 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(*status));
    return std::string("exit status: ") + hex;
  }
  return "exit status: " + std::to_string(exit_code_);
}

#else

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
  return std::nullopt;
}

std::string ExitStatus::debug() const {
  if (const auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
  if (const auto sig = signal()) {
    const char* abbrev = platform::signal_abbreviation(*sig);
    std::string text = "signal: " + std::to_string(*sig);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status_)) text += " (core dumped)";
    return text;
  }
  // Reached when the status is neither an exit nor a fatal signal, such as a stopped child.
  return "wait status: " + std::to_string(wait_status_);
}

#endif

}  // namespace support
