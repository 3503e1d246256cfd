// The one way tests run a child process: arguments, an environment derived
// from this process's own, bytes for its standard input, both output
// streams drained at once and kept up to a limit, a deadline on the whole
// call, and the set-up the tool's process tests need (standard input
// closed, a directory, non-blocking or late; standard output closed, full,
// failing or never read; another user, a umask, resource limits, a tracer).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"

namespace support {

// How variable names compare: exactly (POSIX) or ignoring ASCII case
// (Windows, where "Path" and "PATH" are one variable).
enum class NameCase { kExact, kIgnored };

// The case rule of this system.
#ifdef _WIN32
inline constexpr NameCase SYSTEM_NAME_CASE = NameCase::kIgnored;
#else
inline constexpr NameCase SYSTEM_NAME_CASE = NameCase::kExact;
#endif

// Changes to a child's environment on top of the one it inherits. Changes
// are kept per name; the last change to a name wins, with the spelling it
// was made with.
class EnvChanges {
 public:
  void set(const std::string& name, const std::string& value) { change(name, value); }
  void remove(const std::string& name) { change(name, std::nullopt); }

  // `base` ("NAME=value" entries) with the changes applied: changed names
  // are dropped from it, set ones appended.
  std::vector<std::string> apply(const std::vector<std::string>& base,
                                 NameCase names = SYSTEM_NAME_CASE) const;
  // The same for a null-terminated array such as environ.
  std::vector<std::string> apply(char* const* base, NameCase names = SYSTEM_NAME_CASE) const;

 private:
  void change(const std::string& name, std::optional<std::string> value) {
    changes_.emplace_back(name, std::move(value));
  }
  // Every change in the order made.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
};

// A process id, as every system has one.
using ProcessId = std::int64_t;

// What the child's standard input is connected to.
enum class ChildStdin {
  kPipe,             // a pipe this process writes the input into, then closes
  kPipeNonBlocking,  // the same, with O_NONBLOCK set on the child's end: a read
                     // before the input arrives fails with EAGAIN (POSIX)
  kFile,             // a file holding the input, as a host that redirects one
  kClosed,           // no standard input when the program starts
  kDirectory,        // stdin_directory, opened O_RDONLY | O_DIRECTORY (POSIX)
};

// What the child's standard output is connected to.
enum class ChildStdout {
  kPipe,               // a pipe this process drains
  kPipeReadClosed,     // a pipe whose reading end is closed at once: writes fail
                       // (EPIPE; ERROR_NO_DATA on Windows)
  kDevFull,            // /dev/full: every write fails with ENOSPC (POSIX)
  kClosed,             // no standard output when the program starts
  kPipeFullNeverRead,  // a blocking pipe filled up before the child starts and not
                       // read while it runs, its reading end kept open: the child's
                       // writes block. Drained once the child exited; the filler
                       // is neither kept nor counted.
  // The same with another kind of file on standard output, each not read
  // while the child runs (POSIX):
  kFifoFullNeverRead,    // a named FIFO, filled up as the pipe is
  kSocketFullNeverRead,  // a Unix stream socket, filled up
  kTerminalStopped,      // a pseudo-terminal whose output is stopped, as Ctrl-S stops
                         // a terminal's: poll calls it writable, yet every write
                         // blocks (a pipe that poll calls writable takes PIPE_BUF)
};

// What the child's standard error is connected to.
enum class ChildStderr {
  kPipe,               // a pipe this process drains
  kPipeFullNeverRead,  // a pipe filled up before the child starts and not read while it
                       // runs, as ChildStdout::kPipeFullNeverRead
};

struct ResourceLimit {
  int resource;         // RLIMIT_AS, RLIMIT_STACK, RLIMIT_FSIZE, ...
  std::uint64_t value;  // both the soft and the hard limit
};

// What only a POSIX system can set up for a child. A request that asks for
// any of it elsewhere is refused (see unsupported()).
struct PosixSetUp {
  std::optional<std::uint32_t> run_as;  // user and group id to switch to before exec
  std::optional<std::uint32_t> umask;
  std::vector<ResourceLimit> limits;
  // Signals the child starts with ignored, as nohup or a shell's background
  // job start a program.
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
  // has been dealt with. At the deadline the child is killed. Only where
  // platform::HAS_TRACER.
  std::function<void(ProcessId)> tracer;
  // Sends `signal` to the child once `when` returns true; `when` is asked
  // about every 10 ms while the child runs.
  struct Interrupt {
    int signal = 0;
    std::function<bool()> when;
  };
  std::optional<Interrupt> interrupt;

  // Whether anything is asked for.
  bool any() const {
    return run_as || umask || !limits.empty() || !ignored_signals.empty() || controlling_terminal ||
           tracer || interrupt;
  }
};

struct ChildRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // those after the program's own name
  EnvChanges environment;
  // Written in full to standard input, which is then closed; or, with
  // ChildStdin::kFile, the content of the file standard input reads. Must be
  // empty where standard input is neither.
  std::string input;

  ChildStdin stdin_from = ChildStdin::kPipe;
  std::filesystem::path stdin_directory;  // for ChildStdin::kDirectory
  // The input is written (and standard input closed) only this long after
  // the child started. Only where stdin_from is a pipe.
  std::chrono::milliseconds input_delay{0};
  // The whole call, from start to return, including the settle time below.
  std::chrono::milliseconds time_limit{60'000};
  // Each output stream is kept up to this many bytes; what comes after is
  // read and counted, not kept.
  std::size_t capture_limit = std::numeric_limits<std::size_t>::max();

  ChildStdout stdout_to = ChildStdout::kPipe;
  ChildStderr stderr_to = ChildStderr::kPipe;

  // Once the child has exited and both its output streams have ended, the
  // processes it left behind get this long (within the time limit) to end;
  // whatever of them still runs then is killed with its descendants. Absent:
  // none of them is waited for. Seen on Linux wherever they went, also out of
  // the child's process group or session (this process becomes a child
  // subreaper, sound only where nothing else in this process starts children
  // while the call runs); on other POSIX systems those that stay in the
  // child's process group; on Windows every process in the job object that
  // holds the child and all it starts.
  std::optional<std::chrono::milliseconds> settle_time;
  // Called once the child has exited and both its output streams have
  // ended, before the processes it left behind are waited for: the moment
  // its result is complete. Called on the thread that feeds and drains it.
  std::function<void()> on_exited;
  // Called on the calling thread once the child runs, before its input is
  // written.
  std::function<void(ProcessId)> on_started;

  PosixSetUp posix;
};

// How the call ended.
enum class ChildEnding {
  kExited,       // the child exited and its streams ended within the limit
  kTimedOut,     // the child itself was still running at the deadline
  kLeftRunning,  // the child exited, but at the deadline a process it left
                 // behind still held one of its output streams open
};

struct ChildResult {
  // The child's own; SIGKILL when it was killed at the deadline (on
  // Windows, exit code 1 from the job's termination).
  ExitStatus status;
  ChildEnding ending = ChildEnding::kExited;
  std::string stdout_bytes;  // at most capture_limit bytes of each stream
  std::string stderr_bytes;
  std::uint64_t stdout_total = 0;  // bytes read from each stream, kept or not
  std::uint64_t stderr_total = 0;
  std::uint64_t input_written = 0;  // bytes of the input the child's stdin took
  // With a settle time: a process the child left behind still ran when the
  // settle time was up, and was killed.
  bool left_behind = false;
  std::string terminal_bytes;  // what reached the controlling terminal, if one was asked for
  bool timed_out() const { return ending == ChildEnding::kTimedOut; }
};

// Why this system cannot run `request` as it asks, or absent when it can:
// the input has nowhere to go, or the request asks for what only another
// system has. Tests that need such a facility skip with this reason.
std::optional<std::string> unsupported(const ChildRequest& request);

// Starts the child (on POSIX in a session of its own, so that it has no
// controlling terminal and cannot take this process's; on Windows in a job
// object that holds everything it starts), writes its input while draining
// both output pipes (so that neither side can block the other), then waits
// for it to exit. A write to a child that stopped reading is dropped (no
// SIGPIPE); a stream whose read fails is returned empty. The child is killed
// when this process dies, and at the deadline with its process group (its
// job) and, where processes it left behind are waited for, every one of
// them. Throws std::invalid_argument for a request unsupported() refuses,
// before anything starts; std::system_error naming the failed call when the
// child cannot be started or waited for; the child is never left behind.
ChildResult run_child(const ChildRequest& request);

}  // namespace support
