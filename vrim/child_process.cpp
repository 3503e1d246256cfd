/*
 * Starts a program with fork and execve, connects its standard streams to pipes, and collects its
 * output and wait status. start() prepares everything, forks, and waits on a fourth pipe that
 * tells a successful exec from a failed set-up step. The returned object owns the process id and
 * the parent's pipe ends, with -1 marking what is closed or gone. finish() then feeds input,
 * drains output and reaps the child; if it is not called, the destructor kills and reaps it. The
 * functions at the end edit NAME=value lists for the child's environment.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

extern char** environ;

namespace vrim::testing_support {
namespace {

// The step of the child's set-up that failed, sent to the parent over a
// close-on-exec pipe together with errno.
enum Step : int { kDup, kDevFull, kLimit, kGroups, kGid, kUid, kTraceMe, kExec };

// The step arrives as a plain int over the pipe, so a value outside the enum falls through to the
// general text.
const char* step_name(int step) {
  switch (step) {
    case kDup:
      return "connecting the standard streams";
    case kDevFull:
      return "opening /dev/full";
    case kLimit:
      return "setrlimit(RLIMIT_AS)";
    case kGroups:
      return "dropping supplementary groups";
    case kGid:
      return "setgid";
    case kUid:
      return "setuid";
    case kTraceMe:
      return "ptrace(PTRACE_TRACEME)";
    case kExec:
      return "execve";
  }
  return "setting up the child";
}

// Two ints are far below PIPE_BUF, so the record is written to the pipe in one piece and the
// parent can read it with a single call.
struct Failure {
  int step;
  int error;
};

// errno is captured first, before write can change it. _exit skips the exit handlers and stdio
// buffers that the child copied from the test process.
[[noreturn]] void fail_in_child(int report_fd, int step) {
  const Failure failure{step, errno};
  // Nothing more can be done if this write fails; the parent then sees an
  // exit status of 127 instead of a report.
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Setting -1 makes a second close harmless and tells the loops in this class that the stream is
// done.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is available on `fd` into `out`; closes `fd` at end of file.
void drain_once(int& fd, std::string& out) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    // An interrupted read leaves the descriptor open for the next poll round; any other error is
    // treated like end of file.
    close_fd(fd);
  }
}

}  // namespace

bool ChildResult::exited_with(int code) const {
  // A child killed by a signal has no exit code, so this is false for it whatever the code.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

std::string ChildResult::describe_status() const {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

ChildProcess ChildProcess::start(const ChildOptions& options, std::string& error) {
  // Writing to a child that has exited must not kill the test process.
  static const bool sigpipe_ignored = [] {
    // The static initializer runs once per process, and the setting then stays in force for the
    // whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  ChildProcess child;
  // Every descriptor is close-on-exec, so a child started meanwhile holds
  // none of another child's pipe ends (a stray writer would keep its
  // standard input from ever reaching end of file).
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + std::strerror(errno);
    return child;
  }
  int dev_full = -1;
  if (options.stdout_to == ChildStdout::kDevFull) {
    dev_full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  }

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  // The arrays point into the strings of options, which outlive the exec. execve takes non-const
  // pointers and needs the closing null.
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1], dev_full}) {
      if (fd >= 0) ::close(fd);
    }
    return child;
  }
  // From here to execve the child runs on a copy of the parent's memory. Each failing step must
  // end in fail_in_child, never in a return into the test's code.
  if (pid == 0) {
    // The parent ignores SIGPIPE; the program starts with the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The signal mask survives exec, so a signal blocked in the test would otherwise stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // dup2 clears close-on-exec on the copy, so descriptors 0 and 2 stay open across exec while
    // the original pipe ends close.
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) {
      fail_in_child(report[1], kDup);
    }
    switch (options.stdout_to) {
      case ChildStdout::kPipe:
        if (::dup2(out[1], STDOUT_FILENO) < 0) fail_in_child(report[1], kDup);
        break;
      case ChildStdout::kClosed:
        ::close(STDOUT_FILENO);
        break;
      case ChildStdout::kDevFull:
        if (dev_full < 0) fail_in_child(report[1], kDevFull);
        if (::dup2(dev_full, STDOUT_FILENO) < 0) fail_in_child(report[1], kDup);
        break;
    }
    if (options.umask) ::umask(*options.umask);
    // Soft and hard limit are both set, so an unprivileged program cannot raise its own limit
    // again.
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) fail_in_child(report[1], kLimit);
    }
    // The user id changes last: once setuid has given up root, setgroups and setgid would no
    // longer be permitted.
    if (options.run_as) {
      if (::setgroups(0, nullptr) != 0) fail_in_child(report[1], kGroups);
      if (::setgid(static_cast<gid_t>(*options.run_as)) != 0) fail_in_child(report[1], kGid);
      if (::setuid(*options.run_as) != 0) fail_in_child(report[1], kUid);
    }
    if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      fail_in_child(report[1], kTraceMe);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, since a successful call does not return.
    fail_in_child(report[1], kExec);
  }

  // The parent must drop its copies of the child's ends. While it held report[1], the read below
  // would never see end of file, and the same goes for the output pipes in finish().
  for (int fd : {in[0], out[1], err[1], report[1], dev_full}) {
    if (fd >= 0) ::close(fd);
  }
  // From here the object owns the process and the pipe ends, so its destructor cleans up on each
  // later path.
  child.pid_ = pid;
  // The write end is made non-blocking so that finish() can go on draining output when the child
  // is slow to read its input.
  child.stdin_fd_ = in[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  ::fcntl(child.stdin_fd_, F_SETFL, ::fcntl(child.stdin_fd_, F_GETFL) | O_NONBLOCK);
  if (options.stdout_to != ChildStdout::kPipe) close_fd(child.stdout_fd_);

  // The report pipe reaches end of file at a successful exec (close-on-exec)
  // or carries the failed step. A traced child stops after exec, which
  // closes the pipe first.
  Failure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // End of file gives 0, meaning the exec succeeded; a full record means that a step failed and
  // the child is exiting.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    error = std::string(step_name(failure.step)) + ": " + std::strerror(failure.error);
    child.finish();  // reap it
    return ChildProcess();
  }
  return child;
}

// The source is left with -1 everywhere, so its destructor neither closes the descriptors nor
// kills the child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

// A child that finish() has dealt with has pid_ -1 and is not signalled, as its number may already
// belong to another process.
ChildProcess::~ChildProcess() {
  close_all();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

void ChildProcess::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// The descriptor is non-blocking, so a full pipe gives EAGAIN and poll waits for room. Output is
// not drained meanwhile.
void ChildProcess::write_input_and_close(std::string_view bytes) {
  while (!bytes.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      pollfd p{stdin_fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      break;  // the child closed its input (EPIPE): what it read is what it got
    }
  }
  close_fd(stdin_fd_);
}

void ChildProcess::close_stdout_reader() { close_fd(stdout_fd_); }

// One poll loop serves all three pipes. Writing all input first could deadlock: the child would
// block on a full output pipe while the parent blocked on a full input pipe.
ChildResult ChildProcess::finish(std::string_view input, std::optional<int> reaped_status) {
  ChildResult result;
  // With nothing to send, closing at once gives the child end of file instead of leaving it
  // waiting for input.
  if (input.empty()) close_fd(stdin_fd_);
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    if (stdin_fd_ >= 0) fds[count++] = {stdin_fd_, POLLOUT, 0};
    if (stdout_fd_ >= 0) fds[count++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[count++] = {stderr_fd_, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors also set revents, so a closed pipe reaches the read or write below,
      // which then closes the descriptor.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdin_fd_) {
        const ssize_t n = ::write(stdin_fd_, input.data(), input.size());
        if (n >= 0) {
          // A write may take only part of the input; the rest waits for the next round, and the
          // pipe closes when nothing is left.
          input.remove_prefix(static_cast<std::size_t>(n));
          if (input.empty()) close_fd(stdin_fd_);
        } else if (errno != EAGAIN && errno != EINTR) {
          close_fd(stdin_fd_);
        }
      } else if (fds[i].fd == stdout_fd_) {
        drain_once(stdout_fd_, result.out);
      } else {
        drain_once(stderr_fd_, result.err);
      }
    }
  }
  // A tracer that has already waited for the child has consumed its status, so waiting again here
  // could not return it.
  if (reaped_status) {
    result.wait_status = *reaped_status;
  } else if (pid_ > 0) {
    while (::waitpid(pid_, &result.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  // The child is reaped, so the destructor must not signal this number again.
  pid_ = -1;
  return result;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

namespace {
// An entry without '=' is its own name, because find then returns npos and substr takes
// everything.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

std::optional<std::string> variable(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    // Skips the name and the '=': for "HOME=/root" the value starts at index 5. The first matching
    // entry wins.
    if (name_of(entry) == name) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void unset_variable(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [name](const std::string& entry) { return name_of(entry) == name; });
}

void set_variable(std::vector<std::string>& env, std::string_view entry) {
  // Removing all earlier entries of that name first leaves exactly one, which moves to the end of
  // the list.
  unset_variable(env, name_of(entry));
  env.emplace_back(entry);
}

}  // namespace vrim::testing_support
