// The portable side of platform.h, for any POSIX system: pipe plus
// FD_CLOEXEC, no exit descriptor (the runner looks by waitpid at each
// tick), no tracer, no death signal, and no subreaper: what a child leaves
// behind is waited for and killed through its process group only.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform.h"

namespace support::platform {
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

}  // namespace

const bool HAS_TRACER = false;
const bool KILLS_CHILD_WITH_PARENT = false;
const bool COLLECTS_ORPHANS = false;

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

int open_exit_watch(pid_t) { return -1; }

int wait_all_flags() { return 0; }

int kill_child_with_parent() { return 0; }

int trace_me() {
  errno = ENOSYS;
  return -1;
}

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

// The runner's thread reaps each child it started; this kills, and waits
// until each child and what stayed in its group has ended (a killed
// process may go on for a moment after kill returns), leaving the reaping
// to the runner.
void kill_children() {
  const std::lock_guard lock(children_mutex());
  for (const pid_t child : live_children()) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  for (const pid_t child : live_children()) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    for (int tick = 0; tick < 100 && group_has_other_members(child); ++tick) ::usleep(10'000);
  }
}

const char* signal_abbreviation(int signal) {
  switch (signal) {
    case SIGHUP:
      return "HUP";
    case SIGINT:
      return "INT";
    case SIGQUIT:
      return "QUIT";
    case SIGILL:
      return "ILL";
    case SIGTRAP:
      return "TRAP";
    case SIGABRT:
      return "ABRT";
    case SIGBUS:
      return "BUS";
    case SIGFPE:
      return "FPE";
    case SIGKILL:
      return "KILL";
    case SIGUSR1:
      return "USR1";
    case SIGSEGV:
      return "SEGV";
    case SIGUSR2:
      return "USR2";
    case SIGPIPE:
      return "PIPE";
    case SIGALRM:
      return "ALRM";
    case SIGTERM:
      return "TERM";
    case SIGCHLD:
      return "CHLD";
    case SIGCONT:
      return "CONT";
    case SIGSTOP:
      return "STOP";
    case SIGTSTP:
      return "TSTP";
    case SIGTTIN:
      return "TTIN";
    case SIGTTOU:
      return "TTOU";
    case SIGURG:
      return "URG";
    case SIGXCPU:
      return "XCPU";
    case SIGXFSZ:
      return "XFSZ";
    case SIGVTALRM:
      return "VTALRM";
    case SIGPROF:
      return "PROF";
    case SIGSYS:
      return "SYS";
  }
  return nullptr;
}

}  // namespace support::platform
