// The POSIX side of the child runner, shared by the runner's core
// (child_platform_posix.cpp), its extras (child_extras_posix.cpp) and the
// tool's in-process test fixture: how a child's streams are made, and how
// the processes a child leaves behind are found (process_tree_linux.cpp or
// process_tree_posix.cpp, the portable fallback for macOS and the BSDs).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "child_platform.h"
#include "fd.h"

namespace runner::platform {

// The child's standard streams as the start makes them: the descriptors the
// child gets as 0, 1 and 2 (one not valid: that stream closed), this
// process's ends of them, and what an extra adds.
struct SystemStreams {
  Fd child[3];
  Fd own[STREAM_COUNT];
  StreamUse* use = nullptr;
  // A pseudo-terminal the child takes as its controlling terminal: this
  // process's side of it, in own[TERMINAL]; its other side's name.
  std::string terminal;
  // A descriptor this process keeps open for the length of the run (a
  // terminal's other side, so that the child can close its own without the
  // terminal hanging up on it).
  Fd held;
  // Whether a tracer runs the child (its exit is then told by its exit
  // watch, or the end of its streams, never by a wait beside the tracer).
  bool traced = false;
  // Set up in the child between fork and exec, once its streams are in
  // place: async-signal-safe calls only. Returns 0, or a step (1 and up)
  // that failed with errno set, which step_name names in this process.
  int (*in_child)(const void* context) = nullptr;
  const void* in_child_context = nullptr;
  std::string (*step_name)(int step) = nullptr;
};

// A pipe, both ends close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
// Throws std::system_error naming the call that failed.
Pipe make_pipe();
// The same for a connected pair of Unix stream sockets.
Pipe make_socket_pair();
// Sets O_NONBLOCK on `fd`, or clears it.
void set_nonblocking(int fd, bool on = true);
// Fills the pipe (FIFO, socket) whose writing end is `fd` until a write
// would block, leaving `fd` as blocking as it found it; the bytes written.
std::size_t fill_pipe(int fd);

// A pipe (or a connected pair of Unix stream sockets) with both ends
// close-on-exec: 0, or -1 with errno set (process_tree_*.cpp: where that
// takes two steps, it excludes fork_child).
int make_cloexec_pipe(int fds[2]);
int make_cloexec_socket_pair(int fds[2]);

// [[noreturn]] std::system_error for `error`, naming `what`.
[[noreturn]] void throw_errno(int error, const std::string& what);

// fork(). No child gets a pipe of another: where a pipe's close-on-exec is
// set in a second step, the two exclude each other, so that children
// started from many threads at once never hold each other's pipes open.
pid_t fork_child();

// A descriptor that becomes readable once `pid` exits, or not valid where
// there is none (the runner then looks at each tick).
Fd open_exit_watch(pid_t pid);

// In the child, between fork and exec (async-signal-safe calls only): asks
// for SIGKILL when the starting thread dies; 0, or -1 with errno set; 0
// and nothing where the system cannot.
int kill_child_with_parent();

// What a child leaves behind (process_tree_*.cpp). Before a child is
// started whose descendants are waited for.
void prepare_to_collect_descendants();
// Called once the child `pid` started, and just before it is reaped.
void note_child_started(pid_t pid);
void note_child_reaped(pid_t pid);
// After the child `pid` has exited (unreaped, so that its id and its
// group's are no other's): whether a process it left behind still runs.
// Reaps what of them ended.
bool descendants_running(pid_t pid);
// Kills the child `pid` (unreaped) with its process group and what it left
// behind, and waits a moment for them to end.
void kill_descendants(pid_t pid);
// Kills every child of this process with its process group and, where
// orphans come here, those as well: the clean-up after a signal.
void kill_children();
// waitpid flags that also wait for a traced child.
int wait_all_flags();
// Whether what waitid(WEXITED) reported is a process that has ended
// (exited, killed or dumped): XNU reports a stopped one there too.
inline bool has_ended(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}
// Whether a process other than `leader` is in the process group `leader`
// leads (an ended one counts until whoever adopted it reaps it).
bool group_has_other_members(pid_t leader);

}  // namespace runner::platform
