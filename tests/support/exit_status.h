// How a child process ended, and the one way it is written in messages.
#pragma once

#include <optional>
#include <string>

namespace support {

class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }

  // The child exited with code 0.
  bool success() const;
  // The exit code, when the child exited; absent when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended the child, if one did.
  std::optional<int> signal() const;
  // The status as waitpid reported it.
  int wait_status() const { return wait_status_; }
  // The diagnostic form: "exit status: 3", or "signal: 9 (SIGKILL)".
  std::string debug() const;

 private:
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}
  int wait_status_ = 0;
};

}  // namespace support
