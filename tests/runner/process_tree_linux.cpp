// What a child leaves behind, on Linux: this process becomes a child
// subreaper, so every process a child leaves behind comes here when its
// parent ends, wherever it went, and the children of this process are
// listed in /proc. Several runs may go on at once: a process left behind
// is a run's when it is in that run's child's session (the child started
// one of its own); one that started a session of its own too can be told
// apart only while a single run goes on, and is that run's then.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "child_platform_posix.h"
#include "cleanup_gate.h"

namespace runner::platform {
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

// The session of `pid`, or 0 where it cannot be read (gone meanwhile).
pid_t session_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) return 0;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  // "pid (name) state ppid pgrp session ...": the name may hold anything,
  // so the fields are read after its last parenthesis.
  const char* after_name = read ? std::strrchr(line, ')') : nullptr;
  char state = 0;
  long parent = 0, group = 0, session = 0;
  if (after_name == nullptr ||
      std::sscanf(after_name + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4) {
    return 0;
  }
  return static_cast<pid_t>(session);
}

// Set once the system refused to make this process a subreaper.
std::atomic<bool> subreaper_refused{false};

// The children started and not yet reaped; and what this process's
// leftovers are looked at and reaped under, so that no run reaps a
// process that another run is about to signal.
std::mutex& runs_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<pid_t>& running_children() {
  static std::set<pid_t> children;
  return children;
}

// The processes left behind that are `pid`'s run's, among this process's
// children: those in its session, and, while it is the only run, every
// other one but the runs' own children. Under runs_mutex().
std::vector<pid_t> left_by(pid_t pid) {
  std::vector<pid_t> left;
  const std::set<pid_t>& runs = running_children();
  for (const pid_t child : children_of_this_process()) {
    if (runs.count(child) != 0) continue;
    const pid_t session = session_of(child);
    const bool own_session = session == pid;
    const bool another_run = runs.count(session) != 0 && session != pid;
    if (own_session || (!another_run && runs.size() == 1)) left.push_back(child);
  }
  return left;
}

}  // namespace

int make_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int make_cloexec_socket_pair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

pid_t fork_child() { return ::fork(); }

Fd open_exit_watch(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

int wait_all_flags() { return __WALL; }

int kill_child_with_parent() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0); }

// An orphaned descendant is re-parented to this process instead of to init,
// also one that left its process group or session. An emulator that runs
// Linux programs of another processor (qemu-user) may refuse the request
// (EINVAL): then, as on other POSIX systems, only what stays in the child's
// process group is seen.
void prepare_to_collect_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) return;
  if (errno != EINVAL) throw_errno(errno, "prctl(PR_SET_CHILD_SUBREAPER)");
  subreaper_refused = true;
}

void note_child_started(pid_t pid) {
  const std::lock_guard lock(runs_mutex());
  running_children().insert(pid);
}

void note_child_reaped(pid_t pid) {
  const std::lock_guard lock(runs_mutex());
  running_children().erase(pid);
}

// An orphan reaped here may have handed its own children to this process
// after the listing was made, so "none runs" is concluded only from a
// listing in which nothing was reaped.
bool descendants_running(pid_t pid) {
  if (subreaper_refused) return group_has_other_members(pid);
  // At the gate (taken before the runs' lock, as a start takes them): the
  // clean-up after a signal never signals an id freed here.
  const CleanUpGate gate;
  const std::lock_guard lock(runs_mutex());
  for (;;) {
    bool reaped = false;
    for (const pid_t left : left_by(pid)) {
      int status = 0;
      const pid_t ended = ::waitpid(left, &status, WNOHANG | __WALL);
      if (ended == 0) return true;
      if (ended == left) reaped = true;
    }
    if (!reaped) return false;
  }
}

// Kills the child's group and what the run left, reaps what it left, and
// does the same with the orphans re-parented meanwhile, until none is left
// (or a fork bomb outpaces a hundred rounds). At the gate from the first
// signal on: the clean-up after a signal reaps children, and a group id it
// freed could be a stranger's by the time this thread signalled it.
void kill_descendants(pid_t pid) {
  const CleanUpGate gate;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  if (subreaper_refused) {
    for (int tick = 0; tick < 100 && group_has_other_members(pid); ++tick) ::usleep(10'000);
    return;
  }
  const std::lock_guard lock(runs_mutex());
  for (int round = 0; round < 100; ++round) {
    const std::vector<pid_t> left = left_by(pid);
    if (left.empty()) return;
    for (const pid_t process : left) {
      ::kill(-process, SIGKILL);
      ::kill(process, SIGKILL);
    }
    for (const pid_t process : left) {
      int status = 0;
      while (::waitpid(process, &status, __WALL) < 0 && errno == EINTR) {
      }
    }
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

}  // namespace runner::platform
