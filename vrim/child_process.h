// A small POSIX child-process runner for the process-level tests of vrim:
// starts a program with pipes on its three standard streams, feeds its
// standard input while draining its output, and waits for it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrim::testing_support {

// What standard output of the child is connected to.
enum class ChildStdout {
  kPipe,     // a pipe the parent drains
  kClosed,   // descriptor 1 is closed when the program starts
  kDevFull,  // /dev/full: every write fails with ENOSPC
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the complete environment, NAME=value
  ChildStdout stdout_to = ChildStdout::kPipe;
  std::optional<uid_t> run_as;                // user and group id to switch to before exec
  std::optional<mode_t> umask;                // umask to set before exec
  std::optional<rlim_t> address_space_limit;  // RLIMIT_AS in bytes
  bool traced = false;                        // PTRACE_TRACEME: stops at exec for a tracer
};

// How one child ended and what it printed.
struct ChildResult {
  int wait_status = 0;
  std::string out;  // standard output bytes (empty unless kPipe)
  std::string err;  // standard error bytes

  bool exited_with(int code) const;
  std::string describe_status() const;  // "exit 0", "killed by signal 9", ...
};

class ChildProcess {
 public:
  // Starts the child. On failure (including a failed set-up step in the
  // child before exec) `error` says which step failed and why.
  static ChildProcess start(const ChildOptions& options, std::string& error);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `bytes` to the child's standard input (blocking) and closes it.
  // For small inputs, which fit in the pipe, it returns at once.
  void write_input_and_close(std::string_view bytes);

  // Closes the parent's read end of the child's stdout pipe: the child's
  // next write to standard output fails with EPIPE.
  void close_stdout_reader();

  // Writes `input` (if the input is still open) while draining stdout and
  // stderr, then waits for the child unless `reaped_status` says it has
  // already been reaped (by a tracer).
  ChildResult finish(std::string_view input = {}, std::optional<int> reaped_status = {});

 private:
  void close_all();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// The environment of this process, as NAME=value entries.
std::vector<std::string> current_environment();

// The value of `name` in `env`, if set.
std::optional<std::string> variable(const std::vector<std::string>& env, std::string_view name);

// Removes `name` from `env`.
void unset_variable(std::vector<std::string>& env, std::string_view name);

// Sets NAME=value (`entry`) in `env`, replacing an earlier value.
void set_variable(std::vector<std::string>& env, std::string_view entry);

}  // namespace vrim::testing_support
