// The one way tests run a child process, as a host runs a hook: arguments,
// an environment derived from this process's own, bytes for its standard
// input, both output streams drained at once and kept up to a limit, a
// deadline on the whole call, and what the child leaves behind given a
// settle time and then killed. This is the runner's core, which the
// acceptance suite links; what only the tool's own tests ask for (other
// kinds of standard streams, another user, limits, signals, a terminal, a
// tracer) is in child_extras.h, a library of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_request.h"
#include "exit_status.h"

namespace runner {

// How the call ended.
enum class ChildEnding {
  EXITED,        // the child exited and its streams ended within the limit
  TIMED_OUT,     // the child itself was still running at the deadline
  LEFT_RUNNING,  // the child exited, but at the deadline a process it left
                 // behind still held one of its output streams open
};

struct ChildResult {
  // The child's own; SIGKILL when it was killed at the deadline (on
  // Windows, exit code 1 from the job's termination).
  ExitStatus status;
  ChildEnding ending = ChildEnding::EXITED;
  std::string stdout_bytes;  // at most capture_limit bytes of each stream
  std::string stderr_bytes;
  std::uint64_t stdout_total = 0;  // bytes read from each stream, kept or not
  std::uint64_t stderr_total = 0;
  std::uint64_t input_written = 0;  // bytes of the input the child's stdin took
  // With a settle time: a process the child left behind still ran when the
  // settle time was up, and was killed.
  bool left_behind = false;
  std::string terminal_bytes;  // what reached a controlling terminal (extras)
  bool timed_out() const { return ending == ChildEnding::TIMED_OUT; }
};

// Why this system cannot run `request` as it asks, or absent when it can
// (only what extras ask for can be refused). Tests that need such a
// facility skip with this reason.
std::optional<std::string> unsupported(const ChildRequest& request);

// Starts the child (on POSIX in a session of its own, so that it has no
// controlling terminal and cannot take this process's, with every signal
// at its default disposition and none blocked; on Windows in a job object
// that holds everything it starts), writes its input while draining both
// output pipes (so that neither side can block the other), then waits for
// it to exit. A write to a child that stopped reading is dropped (no
// SIGPIPE); a stream whose read fails is returned empty. The child is killed
// when this process dies, and at the deadline with what it started. Several
// calls may run at once on threads of one process; each waits for and
// kills only its own child's processes. Throws std::invalid_argument for a
// request unsupported() refuses, before anything starts; std::system_error
// naming the failed call when the child cannot be started or waited for;
// the child is never left behind.
ChildResult run_child(const ChildRequest& request);

}  // namespace runner
