// The Linux side of platform.h: pipe2, pidfds, PR_SET_PDEATHSIG, ptrace,
// and a child subreaper whose children are listed in /proc.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "interrupt_cleanup.h"
#include "platform.h"

namespace support::platform {
namespace {

// The current children of this process (of all its threads), running or
// not yet reaped. Each thread lists the children it started; re-parented
// orphans are listed under whichever thread the kernel chose.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    std::ifstream list(task->path() / "children");
    pid_t child = 0;
    while (list >> child) children.push_back(child);
  }
  return children;
}

// Set once the system refused to make this process a subreaper.
std::atomic<bool> subreaper_refused{false};

}  // namespace

const bool HAS_TRACER = true;
const bool KILLS_CHILD_WITH_PARENT = true;
const bool COLLECTS_ORPHANS = true;

int make_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int make_cloexec_socket_pair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

pid_t fork_child() { return ::fork(); }

int open_exit_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int wait_all_flags() { return __WALL; }

int kill_child_with_parent() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0); }

int trace_me() { return static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }

// An orphaned descendant is re-parented to this process instead of to init,
// also one that left its process group or session.
// An emulator that runs Linux programs of another processor (qemu-user)
// may refuse the request (EINVAL): then, as on other POSIX systems, only
// what stays in the child's process group is seen.
void prepare_to_collect_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return;
  if (errno != EINVAL) {
    throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_CHILD_SUBREAPER)");
  }
  subreaper_refused = true;
}

void note_child_started(pid_t) {}
void note_child_reaped(pid_t) {}

// Once the child has been reaped, every child of this process is an orphan
// it left behind. An orphan reaped here may have handed its own children to
// this process after the listing was made, so "none runs" is concluded only
// from a listing in which nothing was reaped.
bool descendants_running(pid_t pid) {
  if (subreaper_refused) return group_has_other_members(pid);
  for (;;) {
    bool reaped = false;
    for (const pid_t child : children_of_this_process()) {
      if (child == pid) continue;
      int status = 0;
      // At the gate: the clean-up after a signal never signals an id freed here.
      const CleanUpGate gate;
      const pid_t ended = ::waitpid(child, &status, WNOHANG | __WALL);
      if (ended == 0) return true;
      if (ended == child) reaped = true;
    }
    if (!reaped) return false;
  }
}

// Kills and reaps, and does the same with the orphans re-parented
// meanwhile, until none is left (or a fork bomb outpaces a thousand rounds).
void kill_children() {
  for (int round = 0; round < 1000; ++round) {
    const std::vector<pid_t> children = children_of_this_process();
    if (children.empty()) return;
    for (const pid_t child : children) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
      int status = 0;
      while (::waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
}

const char* signal_abbreviation(int signal) { return ::sigabbrev_np(signal); }

}  // namespace support::platform
