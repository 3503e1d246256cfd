// A small POSIX layer for running one child process: arguments, an
// environment derived from the suite's own, bytes for its standard input,
// and both output streams captured whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// How a child process ended.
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
  // The diagnostic form: "exit status: 3", or "signal: 9 (SIGKILL)".
  std::string debug() const;

 private:
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}
  int wait_status_ = 0;
};

// Changes to a child's environment on top of the one it inherits. Changes
// are kept per name; the last change to a name wins.
class EnvChanges {
 public:
  void set(const std::string& name, const std::string& value) { changes_[name] = value; }
  void remove(const std::string& name) { changes_[name] = std::nullopt; }

  // `base` (a null-terminated "NAME=value" array such as environ) with the
  // changes applied: changed names are dropped from it, set ones appended.
  std::vector<std::string> apply(char* const* base) const;

 private:
  std::map<std::string, std::optional<std::string>> changes_;
};

struct ChildRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // those after the program's own name
  EnvChanges environment;
  std::string input;  // written in full to standard input, which is then closed
  std::chrono::milliseconds time_limit{60'000};
};

struct ChildResult {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The child outlived the time limit and was killed with its process group;
  // the streams hold what it wrote until then.
  bool timed_out = false;
};

// Starts the child in its own process group, writes its input while draining
// both output pipes (so that neither side can block the other), then waits
// for it to exit. A write to a child that stopped reading is dropped (no
// SIGPIPE); a failed read returns that stream empty. Throws
// std::system_error naming the failed call when the child cannot be started
// or waited for; the child is never left behind.
ChildResult run_child(const ChildRequest& request);

}  // namespace harness
