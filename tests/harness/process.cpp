/*
 * Starts a child process with its three standard streams on pipes, feeds it the input, collects
 * what it writes, and returns its wait status, under one deadline. run_child builds the pipes,
 * file actions, argument and environment arrays, then hands the pid to Child, which owns the
 * process until it is reaped. A poll loop moves bytes until the three pipe ends are closed; only
 * then is the child's exit awaited, on what remains of the same time limit. When the deadline
 * passes in either phase, the child's process group is killed and the output gathered so far is
 * still returned. Failing system calls during setup or polling throw std::system_error.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 behind, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec keeps the child from inheriting the suite's pipe ends. If it held a copy of its
// own input's write end, it would never see end of input. The copies that dup2 puts on 0, 1 and 2
// do not carry the flag and survive the exec.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_errno(errno, "fcntl O_NONBLOCK");
  }
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  void dup2(int from, int to) {
    if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0) {
      throw_errno(rc, "posix_spawn_file_actions_adddup2");
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Own process group (so that a time-out can kill the child's descendants
// too), no blocked signals, and default SIGPIPE whatever the suite inherited.
class SpawnAttributes {
 public:
  // Process group 0 means a new group whose id is the child's own pid, which is what lets
  // kill_and_reap address the group as -pid.
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Blocks SIGPIPE on this thread while the payload is written, so that a
// child that exits without reading its input turns the write into EPIPE
// instead of killing the suite; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    // A pending SIGPIPE must be taken before the old mask returns, or unblocking would deliver it.
    // The zero timeout makes sigtimedwait return at once when nothing is pending.
    if (raised_) {
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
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

// Owns the started child until it is reaped: whatever ends the run early
// (an exception included), the child and its group are killed and reaped.
// A pidfd, where the kernel has them, lets the wait for its exit sleep in
// poll with a deadline.
class Child {
 public:
  // If pidfd_open fails, the descriptor is -1 and wait_until falls back to checking every
  // millisecond.
  explicit Child(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the child exits or `deadline` passes; the wait status, or
  // absent at the deadline.
  std::optional<int> wait_until(Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) {
        // Once reaped, the pid may be reused by the system, so it is forgotten here and the
        // destructor sends no signal.
        pid_ = -1;
        return status;
      }
      if (reaped < 0 && errno != EINTR) throw_errno(errno, "waitpid");
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      if (pidfd_.valid()) {
        pollfd exited{pidfd_.get(), POLLIN, 0};
        ::poll(&exited, 1, poll_timeout(left));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // Call only while pid_ names an unreaped child: with -1, the second kill would address every
  // process the suite may signal. The wait blocks without a deadline, as SIGKILL cannot be caught
  // or ignored. If the child had already exited by itself, its own status is returned.
  int kill_and_reap() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  static int poll_timeout(Clock::duration left) {
    // Rounded up so that a remainder of 0.3 ms waits 1 ms; rounding down to 0 would make the
    // callers spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  pid_t pid_;
  Fd pidfd_;
};

// Reads what is available on `fd` into `sink`; closes `fd` at end of stream.
// A read error drops the stream: it is returned empty.
void drain(Fd& fd, std::string& sink, bool& failed) {
  // One read per call, at most 64 KiB; poll reports the descriptor again if more is waiting, so
  // one busy stream cannot starve the others.
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    if (!failed) sink.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    fd.reset();
  } else if (errno != EAGAIN && errno != EINTR) {
    failed = true;
    sink.clear();
    fd.reset();
  }
}

}  // namespace

// A child ended by a signal has no code, and an absent value never equals 0, so it is no success.
bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
  return std::nullopt;
}

std::string ExitStatus::debug() const {
  if (const auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
  if (const auto sig = signal()) {
    // The abbreviation comes without its prefix: signal 9 gives KILL, and the text becomes
    // "signal: 9 (SIGKILL)". It is null for an unknown signal, which is then shown by number
    // alone.
    const char* abbrev = ::sigabbrev_np(*sig);
    std::string text = "signal: " + std::to_string(*sig);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status_)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status_);
}

std::vector<std::string> EnvChanges::apply(char* const* base) const {
  std::vector<std::string> result;
  for (char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // Changed names are dropped here whether they are to be set or removed, and the set ones are
    // appended below. With HOME=/a inherited and HOME set to /b, the result holds only HOME=/b,
    // not both.
    if (changes_.find(std::string(name)) == changes_.end()) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes_) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

ChildResult run_child(const ChildRequest& request) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe errors = make_pipe();

  SpawnActions actions;
  actions.dup2(input.read.get(), STDIN_FILENO);
  actions.dup2(output.write.get(), STDOUT_FILENO);
  actions.dup2(errors.write.get(), STDERR_FILENO);
  const SpawnAttributes attributes;

  const std::string program = request.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : request.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // envp points into these strings, so they must stay alive and unmodified until posix_spawn
  // returns.
  const std::vector<std::string> env_strings = request.environment.apply(environ);
  std::vector<char*> envp;
  for (const std::string& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                               envp.data());
  if (rc != 0) throw_errno(rc, "posix_spawn " + program);
  Child child(pid);
  // The suite must give up its copies of the child's ends: an open write end would keep the output
  // pipes from ever reaching end of stream, and an open read end would keep writes to a departed
  // child from failing with EPIPE.
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  const Clock::time_point deadline = Clock::now() + request.time_limit;
  ChildResult result;
  bool stdout_failed = false;
  bool stderr_failed = false;
  {
    SigpipeBlock sigpipe;
    std::string_view pending = request.input;
    if (pending.empty()) {
      input.write.reset();
    } else {
      // A blocking write of a payload larger than the pipe would stall here while the child might
      // itself be stalled on a full output pipe, and the deadline would go unchecked.
      set_nonblocking(input.write);
    }
    set_nonblocking(output.read);
    set_nonblocking(errors.read);

    // Goes on while a descendant holds an output pipe open, even if the child itself has exited.
    while (input.write.valid() || output.read.valid() || errors.read.valid()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        result.timed_out = true;
        break;
      }
      pollfd fds[3];
      // Closed streams are left out of fds, so a position does not identify a stream; owners
      // records which one each entry belongs to.
      Fd* owners[3];
      nfds_t count = 0;
      if (input.write.valid()) {
        fds[count] = {input.write.get(), POLLOUT, 0};
        owners[count++] = &input.write;
      }
      if (output.read.valid()) {
        fds[count] = {output.read.get(), POLLIN, 0};
        owners[count++] = &output.read;
      }
      if (errors.read.valid()) {
        fds[count] = {errors.read.get(), POLLIN, 0};
        owners[count++] = &errors.read;
      }
      if (::poll(fds, count, Child::poll_timeout(left)) < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll");
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (owners[i] == &input.write) {
          const ssize_t n = ::write(input.write.get(), pending.data(), pending.size());
          if (n >= 0) {
            // A write may take only part: if 65536 bytes of a 3 MiB payload fit, the rest waits
            // for the next round. Closing after the last byte gives the child its end of input.
            pending.remove_prefix(static_cast<std::size_t>(n));
            if (pending.empty()) input.write.reset();
          } else if (errno != EAGAIN && errno != EINTR) {
            // The child stopped reading: its input is dropped, not an error.
            if (errno == EPIPE) sigpipe.note_raised();
            input.write.reset();
          }
        } else if (owners[i] == &output.read) {
          drain(output.read, result.stdout_bytes, stdout_failed);
        } else {
          drain(errors.read, result.stderr_bytes, stderr_failed);
        }
      }
    }
  }

  // The streams can end before the process does, for instance when the child closes them and keeps
  // working, so its exit is awaited separately.
  if (!result.timed_out) {
    if (const std::optional<int> status = child.wait_until(deadline)) {
      result.status = ExitStatus::from_wait_status(*status);
      return result;
    }
    result.timed_out = true;
  }
  result.status = ExitStatus::from_wait_status(child.kill_and_reap());
  return result;
}

}  // namespace harness
