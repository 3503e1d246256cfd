#include "exit_status.h"

#include <string.h>
#include <sys/wait.h>

namespace support {

bool ExitStatus::success() const { return code() == 0; }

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
    const char* abbrev = ::sigabbrev_np(*sig);
    std::string text = "signal: " + std::to_string(*sig);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status_)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status_);
}

}  // namespace support
