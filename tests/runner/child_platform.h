// What the child runner asks of the system it runs on: primitives only.
// Each does one thing and says how it went; the loop, the deadlines, the
// settle time, how a run ended and what is kept of each stream are written
// once, in child_runner.cpp. One file per system holds them:
// child_platform_posix.cpp (with process_tree_linux.cpp or
// process_tree_posix.cpp for what a child leaves behind) and
// child_platform_windows.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "child_request.h"
#include "exit_status.h"

namespace runner::platform {

using Clock = std::chrono::steady_clock;

// The streams of a child as this process holds them: its standard input
// (written), its standard output and error, and a controlling terminal that
// an extra asks for (read).
enum Stream : std::size_t { INPUT, OUTPUT, ERRORS, TERMINAL, STREAM_COUNT };

// How a stream is used while the child runs.
enum class Use : std::uint8_t {
  NONE,        // none: not made, or closed at once
  ACTIVE,      // written or read while the child runs
  AFTER_EXIT,  // read only once the child has exited (a stream left unread)
};

// What the start made of the child's streams: how each is used, and how
// many bytes the runner put into one itself (a pipe filled up before the
// child starts), which the child's output does not include.
struct StreamUse {
  Use use[STREAM_COUNT] = {Use::ACTIVE, Use::ACTIVE, Use::ACTIVE, Use::NONE};
  std::size_t filler[STREAM_COUNT] = {};
};

// One attempt to move bytes, without waiting.
struct Io {
  enum class Kind : std::uint8_t {
    MOVED,    // `bytes` were moved
    PENDING,  // nothing can move now: wait
    ENDED,    // the other side is gone (end of a stream; a reader that left)
    FAILED,   // the system refused
  };
  Kind kind = Kind::PENDING;
  std::size_t bytes = 0;
};

// A started child and this process's ends of its streams; each system
// defines it.
class Child;

struct ChildDeleter {
  void operator()(Child* child) const;
};
using ChildHandle = std::unique_ptr<Child, ChildDeleter>;

// Starts the child as `request` asks, its extras included; fills `streams`.
// Throws std::system_error naming the call that failed; nothing is left
// running then. The child is killed when this process dies.
ChildHandle start(const ChildRequest& request, StreamUse& streams);

ProcessId id(const Child& child);

// Moves bytes on one stream, without waiting.
Io read_some(Child& child, Stream stream, char* buffer, std::size_t size);
Io write_some(Child& child, std::string_view bytes);
// Closes this process's end of `stream`; whether it is still open.
void close(Child& child, Stream stream);
bool is_open(const Child& child, Stream stream);

// Waits until the child may have exited, a stream in `watched` may be ready
// to move bytes, or `until` passes, whichever comes first. It may return
// early; the caller looks again.
void wait(Child& child, const bool (&watched)[STREAM_COUNT], Clock::time_point until);

// Whether the child has exited. Noticed, not reaped: until finish() its id,
// and its process group's, are no other's.
bool exited(Child& child);
// Whether a process the child left behind still runs (this call's alone).
bool left_running(Child& child);
// Kills the child, if it runs, and everything of this call's that it
// started; returns once they are dead or after a short while.
void kill_tree(Child& child);
// Reaps the child, which has exited or been killed, and tells how it ended.
ExitStatus finish(Child& child);

}  // namespace runner::platform
