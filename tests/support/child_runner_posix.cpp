#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "child_runner.h"
#include "fd.h"
#include "interrupt_cleanup.h"
#include "platform.h"
#include "stream_capture.h"

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// How often the runner looks again at what it cannot wait for in poll: new
// orphans, an interrupt's condition, an exit where pidfds are missing.
constexpr std::chrono::milliseconds TICK{10};

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (platform::make_cloexec_pipe(fds) != 0) throw_errno(errno, "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_errno(errno, "fcntl O_NONBLOCK");
  }
}

int poll_timeout(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Whether standard output is left unread while the child runs.
bool never_read(ChildStdout to) {
  return to == ChildStdout::kPipeFullNeverRead || to == ChildStdout::kFifoFullNeverRead ||
         to == ChildStdout::kSocketFullNeverRead || to == ChildStdout::kTerminalStopped;
}

// Whether standard output is filled before the child starts.
bool filled(ChildStdout to) { return never_read(to) && to != ChildStdout::kTerminalStopped; }

// The set-up step that failed in the child before exec, sent to the parent
// over a close-on-exec pipe together with errno.
enum Step : int {
  kDup,
  kDevFull,
  kDeathSignal,
  kLimit,
  kGroups,
  kGid,
  kUid,
  kTraceMe,
  kExec,
  kSession,
  kTerminal
};

std::string step_name(int step, const std::string& program) {
  switch (step) {
    case kDup:
      return "dup2";
    case kDevFull:
      return "open /dev/full";
    case kDeathSignal:
      return "prctl(PR_SET_PDEATHSIG)";
    case kLimit:
      return "setrlimit";
    case kGroups:
      return "setgroups";
    case kGid:
      return "setgid";
    case kUid:
      return "setuid";
    case kTraceMe:
      return "ptrace(PTRACE_TRACEME)";
    case kExec:
      return "execve " + program;
    case kSession:
      return "setsid";
    case kTerminal:
      return "taking the terminal";
  }
  return "setting up the child";
}

struct SetupFailure {
  int step;
  int error;
};

[[noreturn]] void fail_in_child(int report_fd, int step) {
  const SetupFailure failure{step, errno};
  // Nothing more can be done if this write fails; the parent then sees an
  // exit status of 127 without a report.
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Everything the child needs, prepared before fork: after it, the child of
// a process that may run threads makes only async-signal-safe calls.
struct Launch {
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdin_fd;
  int stdout_fd;  // -1: descriptor 1 closed
  int stderr_fd;
  int report_fd;
  const char* terminal;  // the pseudo-terminal to take as controlling terminal, or null
  pid_t parent;
  const ChildRequest* request;
};

[[noreturn]] void exec_child(Launch& launch) {
  const ChildRequest& request = *launch.request;
  // The program starts as a host's spawner starts a hook: every signal at
  // its default disposition and none blocked, whatever this process
  // inherited or uses (an ignored signal survives exec); then with the
  // signals the request asks to be ignored.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : request.posix.ignored_signals) ::sigaction(signal, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A session of its own: no controlling terminal, so that it can neither
  // write into this process's terminal nor take its foreground (after which
  // Ctrl-C would no longer reach this process); and a process group of its
  // own, so that a deadline can kill its descendants too.
  if (::setsid() < 0) fail_in_child(launch.report_fd, kSession);
  if (launch.terminal != nullptr) {
    // Opened by a session leader that has none, a terminal becomes its
    // controlling terminal; TIOCSCTTY says so where that is not the rule.
    const int terminal = ::open(launch.terminal, O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) {
      fail_in_child(launch.report_fd, kTerminal);
    }
    ::close(terminal);
  }

  // Where this process had a standard stream closed, a pipe end may sit on
  // descriptor 0, 1 or 2 already: each is first moved above them (still
  // close-on-exec), so that no dup2 below overwrites a source or is a no-op
  // that leaves the close-on-exec flag set.
  if (launch.report_fd < 3) launch.report_fd = ::fcntl(launch.report_fd, F_DUPFD_CLOEXEC, 3);
  const int sources[3] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (sources[i] >= 0 && moved[i] < 0) fail_in_child(launch.report_fd, kDup);
  }
  for (int target = 0; target < 3; ++target) {
    if (moved[target] < 0) {
      ::close(target);
    } else if (::dup2(moved[target], target) < 0) {
      fail_in_child(launch.report_fd, kDup);
    }
  }
  if (request.posix.umask) ::umask(static_cast<mode_t>(*request.posix.umask));
  for (const ResourceLimit& limit : request.posix.limits) {
    const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
    if (::setrlimit(limit.resource, &value) != 0) fail_in_child(launch.report_fd, kLimit);
  }
  if (request.posix.run_as) {
    if (::setgroups(0, nullptr) != 0) fail_in_child(launch.report_fd, kGroups);
    if (::setgid(static_cast<gid_t>(*request.posix.run_as)) != 0) {
      fail_in_child(launch.report_fd, kGid);
    }
    if (::setuid(static_cast<uid_t>(*request.posix.run_as)) != 0) {
      fail_in_child(launch.report_fd, kUid);
    }
  }
  // It does not outlive the thread that started it (nor this process, when
  // that is killed outright). Set after the switch of user, which clears
  // it; the parent may have died before it was set.
  if (platform::kill_child_with_parent() != 0) {
    fail_in_child(launch.report_fd, kDeathSignal);
  }
  if (::getppid() != launch.parent) ::_exit(127);
  if (request.posix.tracer && platform::trace_me() != 0) {
    fail_in_child(launch.report_fd, kTraceMe);
  }
  ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
  fail_in_child(launch.report_fd, kExec);
}

// Blocks SIGPIPE on this thread while the input is written, so that a
// child that exits without reading its input turns the write into EPIPE
// instead of killing this process; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (raised_) {
      // Consumed while it is pending (sigwait would block otherwise).
      sigset_t pending;
      int signal = 0;
      while (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
             ::sigwait(&pipe_, &signal) == 0) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void note_raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool raised_ = false;
};

// One output stream: a descriptor read as it becomes readable into what
// the result keeps of it.
struct Capture {
  Fd fd;
  StreamCapture stream;

  void drain() {
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      stream.take(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == EIO) {
      // EIO: a terminal whose other side nobody holds any more.
      fd.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      stream.fail();
      fd.reset();
    }
  }
};

// The started child, from fork until its result is complete.
class Run {
 public:
  Run(const ChildRequest& request, pid_t pid, Fd input, Fd output, std::size_t output_filler,
      Fd errors, std::size_t errors_filler, Fd terminal, ChildResult& result)
      : request_(request),
        pid_(pid),
        pidfd_(platform::open_exit_watch(pid)),
        input_(std::move(input)),
        pending_(request.input),
        stdout_{std::move(output),
                {&result.stdout_bytes, &result.stdout_total, request.capture_limit, output_filler}},
        stderr_{std::move(errors),
                {&result.stderr_bytes, &result.stderr_total, request.capture_limit, errors_filler}},
        terminal_{std::move(terminal),
                  {&result.terminal_bytes, &terminal_total_, request.capture_limit}},
        result_(result),
        deadline_(Clock::now() + request.time_limit),
        input_at_(Clock::now() + request.input_delay) {}

  ~Run() {
    // Whatever ended the run early (an exception included): nothing started
    // here is left running or unreaped.
    if (!reaped_) {
      kill_all();
      int status = 0;
      wait_for_child(status);
    }
    if (killed_ && request_.settle_time) {
      const CleanUpGate gate;  // it reaps what it kills
      platform::kill_children();
    }
  }

  // Feeds and drains the child until it has exited and its streams have
  // ended, or the deadline passes; then, when asked to, gives what it left
  // behind the settle time to end, and kills what is left.
  void exchange() {
    SigpipeBlock sigpipe;
    if (input_.valid()) set_nonblocking(input_);
    if (stdout_.fd.valid()) set_nonblocking(stdout_.fd);
    set_nonblocking(stderr_.fd);
    if (terminal_.fd.valid()) set_nonblocking(terminal_.fd);
    std::optional<PosixSetUp::Interrupt> interrupt = request_.posix.interrupt;

    for (;;) {
      if (!exited_) check_exit();
      if (exited_) input_.reset();  // nobody is left to read it
      const bool input_due = Clock::now() >= input_at_;
      if (input_due && pending_.empty()) input_.reset();
      const bool complete = exited_ && !stdout_.fd.valid() && !stderr_.fd.valid();
      if (complete) {
        if (!settle_deadline_) {
          const std::chrono::milliseconds settle =
              request_.settle_time.value_or(std::chrono::milliseconds(0));
          settle_deadline_ = std::min(deadline_, Clock::now() + settle);
          if (request_.on_exited) request_.on_exited();
        }
        if (!request_.settle_time || !reap_descendants()) return;
        if (Clock::now() >= *settle_deadline_) {
          result_.left_behind = true;
          kill_all();
          return;
        }
      }
      const auto left = (complete ? *settle_deadline_ : deadline_) - Clock::now();
      if (left <= Clock::duration::zero()) {
        result_.ending = exited_ ? ChildEnding::kLeftRunning : ChildEnding::kTimedOut;
        kill_all();
        return;
      }
      if (interrupt && !exited_ && interrupt->when()) {
        ::kill(pid_, interrupt->signal);
        interrupt.reset();
      }

      // A standard output that is never read is drained once the child
      // exited, for what it wrote after the filler.
      const bool read_stdout = stdout_.fd.valid() && (exited_ || !never_read(request_.stdout_to));
      const bool read_stderr =
          stderr_.fd.valid() && (exited_ || request_.stderr_to == ChildStderr::kPipe);
      pollfd fds[5];
      nfds_t count = 0;
      if (input_.valid() && input_due) fds[count++] = {input_.get(), POLLOUT, 0};
      if (read_stdout) fds[count++] = {stdout_.fd.get(), POLLIN, 0};
      if (read_stderr) fds[count++] = {stderr_.fd.get(), POLLIN, 0};
      if (terminal_.fd.valid()) fds[count++] = {terminal_.fd.get(), POLLIN, 0};
      if (!exited_ && pidfd_.valid()) fds[count++] = {pidfd_.get(), POLLIN, 0};
      const bool ticking = complete || (interrupt && !exited_) || (!exited_ && !pidfd_.valid());
      Clock::duration wait = ticking ? std::min<Clock::duration>(left, TICK) : left;
      if (input_.valid() && !input_due) {
        wait = std::min<Clock::duration>(wait, input_at_ - Clock::now());
      }
      const int timeout = poll_timeout(wait);
      const int ready = ::poll(fds, count, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll");
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == input_.get()) {
          write_input(sigpipe);
        } else if (fds[i].fd == stdout_.fd.get()) {
          stdout_.drain();
        } else if (fds[i].fd == stderr_.fd.get()) {
          stderr_.drain();
        } else if (fds[i].fd == terminal_.fd.get()) {
          terminal_.drain();
        }
      }
    }
  }

  // Reaps the child, which has exited (or stopped being traced), and sets
  // the result's status: only now, once what it left behind has been dealt
  // with, may its process id, and the id of its group, go to another.
  void finish() {
    drain_terminal();
    if (reaped_) return;
    int status = 0;
    if (!wait_for_child(status)) throw_errno(errno, "waitpid");
    result_.status = ExitStatus::from_wait_status(status);
  }

  void kill_all() {
    // The child's process group holds the descendants that stayed in it;
    // as a subreaper (where there is one) this process also holds those
    // that left it. Until the child is reaped its group's id is no other's,
    // whether the child still runs or has exited.
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }

 private:
  void check_exit() {
    if (request_.posix.tracer) {
      // The tracer reaps, and waiting beside it from this thread is not
      // reliable (waitid may fail with ECHILD while the child runs): only
      // its pidfd tells, or else the end of the streams it reads (a
      // standard output that is never read does not end).
      if (pidfd_.valid()) {
        pollfd exited{pidfd_.get(), POLLIN, 0};
        exited_ = ::poll(&exited, 1, 0) > 0;
      } else {
        const bool stdout_read = !never_read(request_.stdout_to);
        const bool stderr_read = request_.stderr_to == ChildStderr::kPipe;
        exited_ = !(stdout_read && stdout_.fd.valid()) && !(stderr_read && stderr_.fd.valid());
      }
      return;
    }
    // Noticed, not reaped: the exited child keeps its process id, and so
    // its group's, until finish().
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      exited_ = info.si_pid == pid_;
    } else if (errno != EINTR) {
      throw_errno(errno, "waitid");
    }
  }

  // Reaps the child, waiting for it to end: true with its wait status, or
  // false with errno set. Done at the gate, so that the clean-up after a
  // signal never signals an id that was freed meanwhile.
  bool wait_for_child(int& status) {
    const CleanUpGate gate;
    platform::note_child_reaped(pid_);
    reaped_ = true;
    while (::waitpid(pid_, &status, platform::wait_all_flags()) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  // Whether a process the child left behind still runs.
  bool reap_descendants() { return platform::descendants_running(pid_); }

  // What the terminal still holds once the run is over: its other side may
  // be held open by nobody, or by a process that outlived the run.
  void drain_terminal() {
    while (terminal_.fd.valid()) {
      pollfd ready{terminal_.fd.get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) break;
      terminal_.drain();
    }
  }

  void write_input(SigpipeBlock& sigpipe) {
    const ssize_t n = ::write(input_.get(), pending_.data(), pending_.size());
    if (n >= 0) {
      pending_.remove_prefix(static_cast<std::size_t>(n));
      result_.input_written += static_cast<std::uint64_t>(n);
      if (pending_.empty()) input_.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      // The child stopped reading: its input is dropped, not an error.
      if (errno == EPIPE) sigpipe.note_raised();
      input_.reset();
    }
  }

  const ChildRequest& request_;
  pid_t pid_;
  Fd pidfd_;
  Fd input_;
  std::string_view pending_;
  Capture stdout_;
  Capture stderr_;
  std::uint64_t terminal_total_ = 0;
  Capture terminal_;
  ChildResult& result_;
  Clock::time_point deadline_;
  // Set once the child's result is complete: until when what it left
  // behind may run.
  std::optional<Clock::time_point> settle_deadline_;
  Clock::time_point input_at_;
  bool exited_ = false;
  bool reaped_ = false;
  std::atomic<bool> killed_ = false;
};

}  // namespace

namespace {

// Fills the pipe (or FIFO, socket, terminal) behind `fd`, its writing end,
// until a write would block, then makes it blocking again, as a host's is;
// the bytes written.
std::size_t fill_pipe(const Fd& fd) {
  set_nonblocking(fd);
  std::size_t written = 0;
  const std::string block(4096, 'x');
  // Whole pages first, then single bytes into what room a page left.
  for (const std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd.get(), block.data(), size);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        throw_errno(errno, "write filling the child's stdout");
      }
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw_errno(errno, "fcntl clearing O_NONBLOCK");
  }
  return written;
}

// A new pseudo-terminal: its master side, its other side opened here too,
// and that side's name.
struct Terminal {
  Fd master;
  Fd other;
  std::string name;
};

Terminal open_terminal() {
  Terminal terminal;
  terminal.master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!terminal.master.valid()) throw_errno(errno, "posix_openpt");
  if (::fcntl(terminal.master.get(), F_SETFD, FD_CLOEXEC) != 0) {
    throw_errno(errno, "fcntl FD_CLOEXEC");
  }
  if (::grantpt(terminal.master.get()) != 0 || ::unlockpt(terminal.master.get()) != 0) {
    throw_errno(errno, "unlocking the pseudo-terminal");
  }
  const char* name = ::ptsname(terminal.master.get());
  if (name == nullptr) throw_errno(errno, "ptsname");
  terminal.name = name;
  terminal.other.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.other.valid()) throw_errno(errno, "open " + terminal.name);
  return terminal;
}

// A pseudo-terminal as a pipe: this process's side reads, the child's side
// (raw, so that bytes pass unchanged) writes.
Pipe make_terminal() {
  Terminal terminal = open_terminal();
  termios mode{};
  if (::tcgetattr(terminal.other.get(), &mode) != 0) throw_errno(errno, "tcgetattr");
  ::cfmakeraw(&mode);
  if (::tcsetattr(terminal.other.get(), TCSANOW, &mode) != 0) throw_errno(errno, "tcsetattr");
  return {std::move(terminal.master), std::move(terminal.other)};
}

// A named FIFO, opened at both ends and unlinked at once.
Pipe make_fifo() {
  const char* folder = std::getenv("TMPDIR");
  std::string name =
      std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/child-fifo-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw_errno(errno, "mkdtemp " + name);
  const std::string fifo = name + "/fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    const int error = errno;
    ::rmdir(name.c_str());
    throw_errno(error, "mkfifo " + fifo);
  }
  // The reading end opens at once without a writer when non-blocking.
  Fd read(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int read_error = errno;
  Fd write(read.valid() ? ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : -1);
  const int write_error = errno;
  ::unlink(fifo.c_str());
  ::rmdir(name.c_str());
  if (!read.valid()) throw_errno(read_error, "open " + fifo);
  if (!write.valid()) throw_errno(write_error, "open " + fifo);
  return {std::move(read), std::move(write)};
}

Pipe make_socket_pair() {
  int fds[2];
  if (platform::make_cloexec_socket_pair(fds) != 0) throw_errno(errno, "socketpair");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The child's standard output and this process's side of it, and, where it
// is to be full, how many bytes of filler that side will read first.
Pipe make_output(ChildStdout to, std::size_t& filler) {
  Pipe output;
  switch (to) {
    case ChildStdout::kFifoFullNeverRead:
      output = make_fifo();
      break;
    case ChildStdout::kSocketFullNeverRead:
      output = make_socket_pair();
      break;
    case ChildStdout::kTerminalStopped:
      output = make_terminal();
      break;
    default:
      output = make_pipe();
      break;
  }
  filler = filled(to) ? fill_pipe(output.write) : 0;
  if (to == ChildStdout::kTerminalStopped && ::tcflow(output.write.get(), TCOOFF) != 0) {
    throw_errno(errno, "tcflow TCOOFF");
  }
  return output;
}

// A file holding `content`, unlinked at once and open at its start: what a
// host that redirects a file to standard input hands over.
Fd input_file(const std::string& content) {
  const char* folder = std::getenv("TMPDIR");
  std::string name =
      std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/child-input-XXXXXX";
  Fd file(::mkstemp(name.data()));
  if (!file.valid()) throw_errno(errno, "mkstemp " + name);
  ::unlink(name.c_str());
  if (::fcntl(file.get(), F_SETFD, FD_CLOEXEC) != 0) throw_errno(errno, "fcntl FD_CLOEXEC");
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, "writing the input file");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) throw_errno(errno, "lseek");
  return file;
}

}  // namespace

ChildResult platform::run_once(const ChildRequest& request) {
  const bool stdin_piped =
      request.stdin_from == ChildStdin::kPipe || request.stdin_from == ChildStdin::kPipeNonBlocking;
  if (request.settle_time) platform::prepare_to_collect_descendants();
  Pipe input;
  Fd stdin_file;
  switch (request.stdin_from) {
    case ChildStdin::kPipe:
      input = make_pipe();
      break;
    case ChildStdin::kPipeNonBlocking:
      input = make_pipe();
      // The child's end only: the writing end is a file description of its own.
      set_nonblocking(input.read);
      break;
    case ChildStdin::kFile:
      stdin_file = input_file(request.input);
      break;
    case ChildStdin::kClosed:
      break;
    case ChildStdin::kDirectory:
      stdin_file.reset(::open(request.stdin_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!stdin_file.valid()) throw_errno(errno, "open " + request.stdin_directory.string());
      break;
  }
  std::size_t output_filler = 0;
  Pipe output = make_output(request.stdout_to, output_filler);
  Pipe errors = make_pipe();
  const std::size_t errors_filler =
      request.stderr_to == ChildStderr::kPipeFullNeverRead ? fill_pipe(errors.write) : 0;
  Pipe report = make_pipe();
  Fd dev_full;
  if (request.stdout_to == ChildStdout::kDevFull) {
    dev_full.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!dev_full.valid()) throw_errno(errno, "open /dev/full");
  }
  // The controlling terminal asked for. Its other side stays open here as
  // well, so that the child can close its own without the terminal hanging
  // up on it (SIGHUP).
  Terminal terminal;
  if (request.posix.controlling_terminal) terminal = open_terminal();

  const std::string program = request.program.string();
  Launch launch;
  launch.argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : request.arguments) {
    launch.argv.push_back(const_cast<char*>(argument.c_str()));
  }
  launch.argv.push_back(nullptr);
  const std::vector<std::string> env_strings = request.environment.apply(environ);
  for (const std::string& entry : env_strings) {
    launch.envp.push_back(const_cast<char*>(entry.c_str()));
  }
  launch.envp.push_back(nullptr);
  launch.stdin_fd = stdin_piped ? input.read.get() : stdin_file.get();  // -1: closed
  launch.stderr_fd = errors.write.get();
  switch (request.stdout_to) {
    case ChildStdout::kPipe:
    case ChildStdout::kPipeReadClosed:
    case ChildStdout::kPipeFullNeverRead:
    case ChildStdout::kFifoFullNeverRead:
    case ChildStdout::kSocketFullNeverRead:
    case ChildStdout::kTerminalStopped:
      launch.stdout_fd = output.write.get();
      break;
    case ChildStdout::kDevFull:
      launch.stdout_fd = dev_full.get();
      break;
    case ChildStdout::kClosed:
      launch.stdout_fd = -1;
      break;
  }
  launch.report_fd = report.write.get();
  launch.terminal = terminal.name.empty() ? nullptr : terminal.name.c_str();
  launch.parent = ::getpid();
  launch.request = &request;

  // Started at the gate: once the clean-up after a signal has begun, no
  // child starts that it would not see.
  pid_t pid = -1;
  int fork_error = 0;
  {
    const CleanUpGate gate;
    pid = platform::fork_child();
    fork_error = errno;
    if (pid == 0) exec_child(launch);
    if (pid > 0) platform::note_child_started(pid);
  }
  if (pid < 0) throw_errno(fork_error, "fork");
  // No setpgid here: the child's setsid would fail on a group leader. Until
  // its exec, which the report below waits for, the child starts nothing
  // that killing it alone would miss.
  input.read.reset();
  stdin_file.reset();
  output.write.reset();
  errors.write.reset();
  report.write.reset();
  dev_full.reset();
  if (request.stdout_to == ChildStdout::kPipeReadClosed) output.read.reset();

  ChildResult result;
  Run run(request, pid, std::move(input.write), std::move(output.read), output_filler,
          std::move(errors.read), errors_filler, std::move(terminal.master), result);

  // The report pipe reaches end of file at a successful exec (it is
  // close-on-exec), or carries the step that failed. A traced child stops
  // after its exec, which has closed the pipe.
  SetupFailure failure{};
  ssize_t n;
  do {
    n = ::read(report.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    if (request.posix.tracer) run.kill_all();
    run.finish();
    throw_errno(failure.error, step_name(failure.step, program));
  }

  if (request.on_started) request.on_started(pid);
  if (!request.posix.tracer) {
    run.exchange();
    run.finish();
    return result;
  }
  // The tracer must run on the thread that started the child; the exchange
  // runs beside it. At the deadline the exchange kills the child, which
  // ends the trace.
  std::exception_ptr exchange_error;
  std::thread exchange([&] {
    try {
      run.exchange();
    } catch (...) {
      exchange_error = std::current_exception();
      run.kill_all();
    }
  });
  try {
    request.posix.tracer(pid);
  } catch (...) {
    run.kill_all();
    exchange.join();
    throw;
  }
  exchange.join();
  run.finish();
  if (exchange_error) std::rethrow_exception(exchange_error);
  return result;
}

}  // namespace support
