// The POSIX primitives of child_platform.h: fork and exec with the child's
// streams on pipes, poll, read and write on non-blocking descriptors, and
// what the child leaves behind through process_tree_*.cpp.
#include "child_platform_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cleanup_gate.h"

extern char** environ;

namespace runner::platform {

// How often the runner looks again where it cannot wait in poll: an exit
// without an exit watch.
constexpr std::chrono::milliseconds TICK{10};

class Child {
 public:
  pid_t pid = -1;
  Fd own[STREAM_COUNT];
  Fd held;  // kept open for the length of the run
  Fd exit_watch;
  bool traced = false;
  bool exited = false;
  bool reaped = false;
  int wait_status = 0;
  std::mutex killing;  // a tracer's thread and the exchange's may both kill
};

namespace {

// The set-up step that failed in the child before exec, sent to this
// process over a close-on-exec pipe together with errno. Steps of the
// extras are numbered from EXTRA_STEPS up.
enum Step : int { DUP, SESSION, DEATH_SIGNAL, EXEC, EXTRA_STEPS = 100 };

struct SetupFailure {
  int step;
  int error;
};

[[noreturn]] void fail_in_child(int report_fd, int step) {
  const SetupFailure failure{step, errno};
  // Nothing more can be done if this write fails; this process then sees
  // an exit status of 127 without a report.
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Everything the child needs, prepared before fork: after it, the child of
// a process that may run threads makes only async-signal-safe calls.
struct Launch {
  std::vector<char*> argv;
  std::vector<char*> envp;
  int streams[3];  // -1: that stream closed
  int report_fd;
  pid_t parent;
  const SystemStreams* system;
};

[[noreturn]] void exec_child(Launch& launch) {
  // The program starts as a host's spawner starts a hook: every signal at
  // its default disposition and none blocked, whatever this process
  // inherited or uses (an ignored signal survives exec).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A session of its own: no controlling terminal, so that it can neither
  // write into this process's terminal nor take its foreground (after which
  // Ctrl-C would no longer reach this process); and a process group of its
  // own, so that a deadline can kill its descendants too.
  if (::setsid() < 0) fail_in_child(launch.report_fd, SESSION);

  // Where this process had a standard stream closed, a pipe end may sit on
  // descriptor 0, 1 or 2 already: each is first moved above them (still
  // close-on-exec), so that no dup2 below overwrites a source or is a no-op
  // that leaves the close-on-exec flag set.
  if (launch.report_fd < 3) launch.report_fd = ::fcntl(launch.report_fd, F_DUPFD_CLOEXEC, 3);
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = launch.streams[i] < 0 ? -1 : ::fcntl(launch.streams[i], F_DUPFD_CLOEXEC, 3);
    if (launch.streams[i] >= 0 && moved[i] < 0) fail_in_child(launch.report_fd, DUP);
  }
  for (int target = 0; target < 3; ++target) {
    if (moved[target] < 0) {
      ::close(target);
    } else if (::dup2(moved[target], target) < 0) {
      fail_in_child(launch.report_fd, DUP);
    }
  }
  if (launch.system->in_child != nullptr) {
    const int step = launch.system->in_child(launch.system->in_child_context);
    if (step != 0) fail_in_child(launch.report_fd, EXTRA_STEPS + step);
  }
  // On Linux it does not outlive the thread that started it (nor this
  // process, when that is killed outright); other systems have no such
  // signal. Set after an extra's switch of user, which clears it; the
  // parent may have died before it was set.
  if (kill_child_with_parent() != 0) fail_in_child(launch.report_fd, DEATH_SIGNAL);
  if (::getppid() != launch.parent) ::_exit(127);
  ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
  fail_in_child(launch.report_fd, EXEC);
}

std::string step_name(int step, const SystemStreams& streams, const std::string& program) {
  switch (step) {
    case DUP:
      return "dup2";
    case SESSION:
      return "setsid";
    case DEATH_SIGNAL:
      return "prctl(PR_SET_PDEATHSIG)";
    case EXEC:
      return "execve " + program;
    default:
      break;
  }
  if (step > EXTRA_STEPS && streams.step_name != nullptr) {
    return streams.step_name(step - EXTRA_STEPS);
  }
  return "setting up the child";
}

// Reaps the child, waiting for it to end, at the gate: the clean-up after a
// signal never signals an id freed meanwhile. False with errno set when the
// wait failed.
bool reap(Child& child) {
  const CleanUpGate gate;
  note_child_reaped(child.pid);
  child.reaped = true;
  while (::waitpid(child.pid, &child.wait_status, wait_all_flags()) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Blocks SIGPIPE on this thread while `write` runs, so that a child that
// stopped reading turns the write into EPIPE instead of killing this
// process; a SIGPIPE raised meanwhile is taken off again. Where the system
// sends SIGPIPE to the process rather than the writing thread (macOS picks
// any thread that does not block it), the pipe itself is told to raise
// none: F_SETNOSIGPIPE, set where this process's end is made.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    // Taken off while it is pending (sigwait would block otherwise); not
    // every system has sigtimedwait.
    sigset_t pending;
    int signal = 0;
    while (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
           ::sigwait(&pipe, &signal) == 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

}  // namespace

void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

Pipe make_pipe() {
  int fds[2];
  if (make_cloexec_pipe(fds) != 0) throw_errno(errno, "pipe");
#ifdef F_SETNOSIGPIPE
  // A write into either end whose reader is gone fails with EPIPE alone.
  for (const int fd : fds) ::fcntl(fd, F_SETNOSIGPIPE, 1);
#endif
  return {Fd(fds[0]), Fd(fds[1])};
}

Pipe make_socket_pair() {
  int fds[2];
  if (make_cloexec_socket_pair(fds) != 0) throw_errno(errno, "socketpair");
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
    throw_errno(errno, "fcntl O_NONBLOCK");
  }
}

std::size_t fill_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw_errno(errno, "fcntl");
  set_nonblocking(fd);
  std::size_t written = 0;
  const std::string block(4096, 'x');
  // Whole pages first, then single bytes into what room a page left.
  for (const std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        throw_errno(errno, "write filling a pipe");
      }
    }
  }
  set_nonblocking(fd, (flags & O_NONBLOCK) != 0);
  return written;
}

void ChildDeleter::operator()(Child* child) const {
  // Whatever ended the run early (an exception included): nothing started
  // here is left running or unreaped.
  if (!child->reaped) {
    kill_tree(*child);
    reap(*child);
  }
  delete child;
}

ChildHandle start(const ChildRequest& request, StreamUse& use) {
  SystemStreams streams;
  streams.use = &use;
  // The plain call: a pipe for each standard stream.
  for (const Stream stream : {INPUT, OUTPUT, ERRORS}) {
    Pipe pipe = make_pipe();
    const bool child_reads = stream == INPUT;
    streams.child[stream] = std::move(child_reads ? pipe.read : pipe.write);
    streams.own[stream] = std::move(child_reads ? pipe.write : pipe.read);
  }
  if (request.extras) request.extras->make_streams(request, streams);
  if (request.settle_time) prepare_to_collect_descendants();
  Pipe report = make_pipe();

  const std::string program = request.program.string();
  Launch launch;
  launch.argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : request.arguments) {
    launch.argv.push_back(const_cast<char*>(argument.c_str()));
  }
  launch.argv.push_back(nullptr);
  const std::vector<std::string> environment = request.environment.apply(environ);
  for (const std::string& entry : environment)
    launch.envp.push_back(const_cast<char*>(entry.c_str()));
  launch.envp.push_back(nullptr);
  for (int i = 0; i < 3; ++i) launch.streams[i] = streams.child[i].get();
  launch.report_fd = report.write.get();
  launch.parent = ::getpid();
  launch.system = &streams;

  // Started at the gate: once the clean-up after a signal has begun, no
  // child starts that it would not see.
  pid_t pid = -1;
  int fork_error = 0;
  {
    const CleanUpGate gate;
    pid = fork_child();
    fork_error = errno;
    if (pid == 0) exec_child(launch);
    if (pid > 0) note_child_started(pid);
  }
  if (pid < 0) throw_errno(fork_error, "fork");
  ChildHandle child(new Child);
  child->pid = pid;
  child->traced = streams.traced;
  child->held = std::move(streams.held);
  for (std::size_t i = 0; i < STREAM_COUNT; ++i) child->own[i] = std::move(streams.own[i]);
  // No setpgid here: the child's setsid would fail on a group leader. Until
  // its exec, which the report below waits for, the child starts nothing
  // that killing it alone would miss.
  for (Fd& end : streams.child) end.reset();
  report.write.reset();

  // The report pipe reaches end of file at a successful exec (it is
  // close-on-exec), or carries the step that failed. A traced child stops
  // after its exec, which has closed the pipe.
  SetupFailure failure{};
  ssize_t n;
  do {
    n = ::read(report.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    kill_tree(*child);
    reap(*child);
    throw_errno(failure.error, step_name(failure.step, streams, program));
  }
  for (Fd& end : child->own) {
    if (end.valid()) set_nonblocking(end.get());
  }
  child->exit_watch = open_exit_watch(pid);
  return child;
}

ProcessId id(const Child& child) { return child.pid; }

Io read_some(Child& child, Stream stream, char* buffer, std::size_t size) {
  const ssize_t n = ::read(child.own[stream].get(), buffer, size);
  if (n > 0) return {Io::Kind::MOVED, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Kind::ENDED};
  if (errno == EAGAIN || errno == EINTR) return {Io::Kind::PENDING};
  // EIO: a terminal whose other side nobody holds any more.
  if (errno == EIO) return {Io::Kind::ENDED};
  return {Io::Kind::FAILED};
}

Io write_some(Child& child, std::string_view bytes) {
  const ssize_t n = write_without_sigpipe(child.own[INPUT].get(), bytes);
  if (n >= 0) return {Io::Kind::MOVED, static_cast<std::size_t>(n)};
  if (errno == EAGAIN || errno == EINTR) return {Io::Kind::PENDING};
  if (errno == EPIPE) return {Io::Kind::ENDED};
  return {Io::Kind::FAILED};
}

void close(Child& child, Stream stream) { child.own[stream].reset(); }

bool is_open(const Child& child, Stream stream) { return child.own[stream].valid(); }

void wait(Child& child, const bool (&watched)[STREAM_COUNT], Clock::time_point until) {
  pollfd fds[STREAM_COUNT + 1];
  nfds_t count = 0;
  for (std::size_t stream = 0; stream < STREAM_COUNT; ++stream) {
    if (!watched[stream] || !child.own[stream].valid()) continue;
    fds[count++] = {child.own[stream].get(), stream == INPUT ? short{POLLOUT} : short{POLLIN}, 0};
  }
  const bool exit_watched = !child.exited && child.exit_watch.valid();
  if (exit_watched) fds[count++] = {child.exit_watch.get(), POLLIN, 0};
  // An exit that no descriptor tells is looked for at each tick.
  if (!child.exited && !exit_watched) until = std::min(until, Clock::now() + TICK);
  const auto left = until - Clock::now();
  int timeout = 0;
  if (left > Clock::duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  if (::poll(fds, count, timeout) < 0 && errno != EINTR) throw_errno(errno, "poll");
}

bool exited(Child& child) {
  if (child.exited) return true;
  if (child.traced) {
    // The tracer waits for the child, and a wait beside it from this thread
    // is not reliable (waitid may fail with ECHILD while the child runs):
    // only its exit watch tells, or else the end of the streams it reads.
    if (child.exit_watch.valid()) {
      pollfd watch{child.exit_watch.get(), POLLIN, 0};
      child.exited = ::poll(&watch, 1, 0) > 0;
    } else {
      child.exited = !child.own[OUTPUT].valid() && !child.own[ERRORS].valid();
    }
    return child.exited;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    // XNU reports a stopped child here too: only an ended one has exited.
    child.exited = info.si_pid == child.pid && has_ended(info);
  } else if (errno != EINTR) {
    throw_errno(errno, "waitid");
  }
  return child.exited;
}

bool left_running(Child& child) { return descendants_running(child.pid); }

void kill_tree(Child& child) {
  const std::lock_guard lock(child.killing);
  // Until the child is reaped its group's id is no other's, whether the
  // child still runs or has exited.
  if (!child.reaped) kill_descendants(child.pid);
}

ExitStatus finish(Child& child) {
  if (!child.reaped && !reap(child)) throw_errno(errno, "waitpid");
  return ExitStatus::from_wait_status(child.wait_status);
}

}  // namespace runner::platform
