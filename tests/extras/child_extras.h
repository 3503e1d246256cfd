// What only the tool's own tests ask of a child, beyond the plain call a
// host makes (child_runner.h): standard input closed, a directory, a file,
// non-blocking or late; standard output or error closed, full, failing or
// never read; and on POSIX another user, a umask, resource limits, ignored
// signals, a controlling terminal, a tracer and a signal sent on a
// condition. A library of its own (runner_extras): the acceptance
// suite never links it. A request gets its extras from extras(request).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/child_runner.h"

namespace runner {

namespace platform {
// The child's streams as the system's start makes them (each system's own:
// child_platform_posix.h, child_platform_windows.h).
struct SystemStreams;
}  // namespace platform

// What the child's standard input is connected to.
enum class ChildStdin {
  PIPE,               // a pipe this process writes the input into, then closes
  PIPE_NON_BLOCKING,  // the same, with O_NONBLOCK set on the child's end: a read
                      // before the input arrives fails with EAGAIN (POSIX)
  FILE,               // a file holding the input, as a host that redirects one
  CLOSED,             // no standard input when the program starts
  DIRECTORY,          // stdin_directory, opened O_RDONLY | O_DIRECTORY (POSIX)
};

// What the child's standard output is connected to.
enum class ChildStdout {
  PIPE,                  // a pipe this process drains
  PIPE_READ_CLOSED,      // a pipe whose reading end is closed at once: writes fail
                         // (EPIPE; ERROR_NO_DATA on Windows)
  DEV_FULL,              // /dev/full: every write fails with ENOSPC (POSIX)
  CLOSED,                // no standard output when the program starts
  PIPE_FULL_NEVER_READ,  // a blocking pipe filled up before the child starts and not
                         // read while it runs, its reading end kept open: the child's
                         // writes block. Drained once the child exited; the filler
                         // is neither kept nor counted.
  // The same with another kind of file on standard output, each not read
  // while the child runs (POSIX):
  FIFO_FULL_NEVER_READ,    // a named FIFO, filled up as the pipe is
  SOCKET_FULL_NEVER_READ,  // a Unix stream socket, filled up
  TERMINAL_STOPPED,        // a pseudo-terminal whose output is stopped, as Ctrl-S stops
                           // a terminal's: poll calls it writable, yet every write
                           // blocks (a pipe that poll calls writable takes PIPE_BUF)
};

// What the child's standard error is connected to.
enum class ChildStderr {
  PIPE,                  // a pipe this process drains
  PIPE_FULL_NEVER_READ,  // as ChildStdout::PIPE_FULL_NEVER_READ
};

struct ResourceLimit {
  int resource;         // RLIMIT_AS, RLIMIT_STACK, RLIMIT_FSIZE, ...
  std::uint64_t value;  // both the soft and the hard limit
};

// What only POSIX can set up for a child. A request that asks for any of it
// elsewhere is refused (see unsupported()).
struct PosixSetUp {
  std::optional<std::uint32_t> run_as;  // user and group id to switch to before exec
  std::optional<std::uint32_t> umask;
  std::vector<ResourceLimit> limits;
  // Signals the child starts with ignored, as nohup or a shell's background
  // job start a program (all others at their default).
  std::vector<int> ignored_signals;
  // Gives the child a new pseudo-terminal as its controlling terminal (its
  // standard streams stay as they are); what is written to that terminal
  // is returned in ChildResult::terminal_bytes. Without it the child has no
  // controlling terminal: it starts in a session of its own.
  bool controlling_terminal = false;
  // Runs the child stopped at its exec for a tracer (PTRACE_TRACEME): the
  // runner calls `tracer` with the child's pid on the calling thread, while
  // another thread feeds and drains it; `tracer` returns once the child has
  // ended, leaving it unreaped: the runner reaps it once what it left behind
  // has been dealt with. At the deadline the child is killed. Only on Linux
  // (syscall_tracer.h).
  std::function<void(ProcessId)> tracer;
  // Sends `signal` to the child once `when` returns true; `when` is asked
  // about every 10 ms while the child runs. `to_group`: to the child's
  // whole process group (it leads one), as a terminal's Ctrl-C does.
  struct Interrupt {
    int signal = 0;
    std::function<bool()> when;
    bool to_group = false;
  };
  std::optional<Interrupt> interrupt;

  // Whether anything is asked for.
  bool any() const {
    return run_as || umask || !limits.empty() || !ignored_signals.empty() || controlling_terminal ||
           tracer || interrupt;
  }
};

// A request's extras: the data above, and the code that honours it, which
// the runner reaches through this class alone (child_extras_posix.cpp,
// child_extras_windows.cpp).
class ChildExtras : public ChildHooks {
 public:
  ChildExtras();
  ~ChildExtras() override;

  ChildStdin stdin_from = ChildStdin::PIPE;
  std::filesystem::path stdin_directory;  // for ChildStdin::DIRECTORY
  // The input is written (and standard input closed) only this long after
  // the child started. Only where stdin_from is a pipe.
  std::chrono::milliseconds input_delay{0};
  ChildStdout stdout_to = ChildStdout::PIPE;
  ChildStderr stderr_to = ChildStderr::PIPE;
  PosixSetUp posix;

  std::chrono::milliseconds delay_before_input() const override { return input_delay; }
  std::optional<std::string> unsupported(const ChildRequest& request) const override;
  void make_streams(const ChildRequest& request, platform::SystemStreams& streams) const override;
  // See PosixSetUp::tracer.
  bool traced() const override;
  void trace(ProcessId child) const override;
  // Sends a signal that has become due (PosixSetUp::interrupt).
  bool tick(ProcessId child) override;

  // The controlling terminal's name, once make_streams has made one, for
  // the child's set-up.
  mutable std::string terminal_name;
};

// The extras of `request`, made when it has none yet.
ChildExtras& extras(ChildRequest& request);

}  // namespace runner
