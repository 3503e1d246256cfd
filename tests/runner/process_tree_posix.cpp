// What a child leaves behind, on any POSIX system (macOS, the BSDs, and
// Linux built with VRIM_PORTABLE_POSIX): pipe plus FD_CLOEXEC, no exit
// descriptor (the runner looks at each tick), no death signal, and no
// subreaper: what a child leaves behind is waited for and killed through
// its process group only, which is each run's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "child_platform_posix.h"
#include "cleanup_gate.h"

namespace runner::platform {
namespace {

std::mutex& children_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The children started and not yet reaped: without /proc this process has
// no other way to list them.
std::set<pid_t>& live_children() {
  static std::set<pid_t> children;
  return children;
}

// pipe and fcntl are two steps: a child that another thread forked between
// them would keep both ends open, and a runner waiting for end of file on
// one (the exec report, the child's stdin) would wait for that child too.
// So pipes are made, and children forked, one at a time.
std::mutex& descriptors_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Both ends made close-on-exec, or both closed with errno kept.
int close_on_exec(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
}

// Waits up to a second for the group `leader` leads to have no member but
// it (a killed process may go on for a moment after kill returns).
void wait_for_group(pid_t leader) {
  for (int tick = 0; tick < 100 && group_has_other_members(leader); ++tick) ::usleep(10'000);
}

}  // namespace

int make_cloexec_pipe(int fds[2]) {
  const std::lock_guard lock(descriptors_mutex());
  if (::pipe(fds) != 0) return -1;
  return close_on_exec(fds);
}

int make_cloexec_socket_pair(int fds[2]) {
  const std::lock_guard lock(descriptors_mutex());
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  return close_on_exec(fds);
}

pid_t fork_child() {
  const std::lock_guard lock(descriptors_mutex());
  return ::fork();
}

Fd open_exit_watch(pid_t) { return Fd(); }

int wait_all_flags() { return 0; }

int kill_child_with_parent() { return 0; }

void prepare_to_collect_descendants() {}

void note_child_started(pid_t pid) {
  const std::lock_guard lock(children_mutex());
  live_children().insert(pid);
}

void note_child_reaped(pid_t pid) {
  const std::lock_guard lock(children_mutex());
  live_children().erase(pid);
}

// The child led its own process group; the group lives on while any
// process in it does. Those that left it are not seen.
bool descendants_running(pid_t pid) { return group_has_other_members(pid); }

// At the gate from the first signal on: once the clean-up after a signal
// has begun, this thread sends none.
void kill_descendants(pid_t pid) {
  const CleanUpGate gate;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_for_group(pid);
}

// The runner's threads reap the children they started; this kills, and
// waits until each child and what stayed in its group has ended, leaving
// the reaping to the runner.
void kill_children() {
  const std::lock_guard lock(children_mutex());
  for (const pid_t child : live_children()) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  for (const pid_t child : live_children()) {
    // Until it has ended: XNU reports a stopped child too.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) {
        if (has_ended(info)) break;
      } else if (errno != EINTR) {
        break;
      }
    }
    wait_for_group(child);
  }
}

}  // namespace runner::platform
