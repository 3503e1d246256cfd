// How a child process ended, and the one way it is written in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace runner {

class ExitStatus {
 public:
  ExitStatus() = default;
#ifdef _WIN32
  // The code GetExitCodeProcess reported.
  static ExitStatus from_exit_code(std::uint32_t exit_code) { return ExitStatus(exit_code); }
  // The NTSTATUS of a crash (an error-severity status such as 0xC0000005,
  // an access violation), which the system gives as the exit code.
  std::optional<std::uint32_t> crash_status() const;
#else
  static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }
  // The status as waitpid reported it.
  int wait_status() const { return wait_status_; }
#endif

  // The child exited with code 0.
  bool success() const;
  // The exit code, when the child exited; absent when a signal (on Windows,
  // a crash) ended it.
  std::optional<int> code() const;
  // The signal that ended the child, if one did (never on Windows).
  std::optional<int> signal() const;
  // The diagnostic form: "exit status: 3", or "signal: 9 (SIGKILL)"; on
  // Windows a crash as its NTSTATUS in hexadecimal, "exit status: 0xc0000005".
  std::string debug() const;

 private:
#ifdef _WIN32
  explicit ExitStatus(std::uint32_t exit_code) : exit_code_(exit_code) {}
  std::uint32_t exit_code_ = 0;
#else
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}
  int wait_status_ = 0;
#endif
};

}  // namespace runner
