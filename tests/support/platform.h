// What the test layer's shared code asks of the system it runs on: the run
// of one child, and the few calls that Linux offers and other POSIX systems
// do not. platform_linux.cpp uses the Linux calls; platform_posix.cpp is the
// portable fallback (macOS, the BSDs, and Linux built with
// VRIM_PORTABLE_POSIX). Nothing else in the test layer knows which one it
// was built with; tests that need a Linux facility ask the flags below.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "child_runner.h"

namespace support::platform {

// Runs one child as `request` asks, which `run_child` has checked this
// system can honour (child_runner_posix.cpp, child_runner_windows.cpp).
ChildResult run_once(const ChildRequest& request);

// The flags hold on Windows too: there the job object that holds a child
// kills it with this process and holds everything it starts.

// Whether a child can be traced (ptrace): ChildRequest::tracer works.
extern const bool HAS_TRACER;
// Whether a child is killed when the thread that started it dies
// (PR_SET_PDEATHSIG).
extern const bool KILLS_CHILD_WITH_PARENT;
// Whether processes a child left behind are collected wherever they went
// (a child subreaper), or only while they stay in its process group.
extern const bool COLLECTS_ORPHANS;

#ifndef _WIN32
// A pipe with both ends close-on-exec: 0, or -1 with errno set.
int make_cloexec_pipe(int fds[2]);
// The same for a connected pair of Unix stream sockets.
int make_cloexec_socket_pair(int fds[2]);
// fork(). No child gets a pipe of another: where make_cloexec_pipe is not
// atomic, the two exclude each other, so that children started from many
// threads at once never hold each other's pipes open.
pid_t fork_child();

// A descriptor that becomes readable once `pid` exits, or -1 where there is
// none (the runner then looks by waitpid(WNOHANG) at each tick).
int open_exit_watch(pid_t pid);

// waitpid flags that also wait for a traced child.
int wait_all_flags();

// In the child, between fork and exec (async-signal-safe calls only).
// Asks for SIGKILL when the starting thread dies: 0, or -1 with errno set;
// a no-op returning 0 where the system cannot.
int kill_child_with_parent();
// PTRACE_TRACEME: 0, or -1 with errno set (ENOSYS where there is no tracer).
int trace_me();

// Before a child is started whose descendants are waited for.
void prepare_to_collect_descendants();
// Called once the child `pid` was started, and just before it is reaped.
void note_child_started(pid_t pid);
void note_child_reaped(pid_t pid);
// After the child `pid` has exited (it is kept unreaped until then, so its
// id and its group's are no other's): reaps what of its descendants ended
// and tells whether any still runs (every orphan re-parented here; else
// those still in its process group).
bool descendants_running(pid_t pid);
// Whether a process other than `leader` is in the process group `leader`
// leads (an ended one counts until whoever adopted it reaps it).
bool group_has_other_members(pid_t leader);
// Kills every child of this process with its process group and, where
// orphans come here, those as well.
void kill_children();

// The abbreviation of a signal's name without "SIG" ("KILL"), or null.
const char* signal_abbreviation(int signal);
#endif

}  // namespace support::platform
