// The POSIX side of child_extras.h: other kinds of standard streams, and
// what a child is set up with between fork and exec.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/ptrace.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "child_extras.h"
#include "runner/child_platform_posix.h"
#include "runner/runner_facilities.h"

namespace runner {
namespace {

using platform::Pipe;
using platform::throw_errno;

// The steps of an extra's set-up in the child, for the report of one that
// failed.
enum ExtraStep : int { IGNORING_SIGNALS = 1, TERMINAL, LIMIT, GROUPS, GID, UID, TRACE_ME };

std::string extra_step_name(int step) {
  switch (step) {
    case IGNORING_SIGNALS:
      return "sigaction SIG_IGN";
    case TERMINAL:
      return "taking the terminal";
    case LIMIT:
      return "setrlimit";
    case GROUPS:
      return "setgroups";
    case GID:
      return "setgid";
    case UID:
      return "setuid";
    case TRACE_ME:
      return "ptrace(PTRACE_TRACEME)";
    default:
      return "setting up the child";
  }
}

// In the child, between fork and exec: async-signal-safe calls only.
int set_up_in_child(const void* context) {
  const auto& extras = *static_cast<const ChildExtras*>(context);
  const PosixSetUp& posix = extras.posix;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : posix.ignored_signals) {
    if (::sigaction(signal, &ignore, nullptr) != 0) return IGNORING_SIGNALS;
  }
  if (posix.controlling_terminal) {
    // Opened by a session leader that has none, a terminal becomes its
    // controlling terminal; TIOCSCTTY says so where that is not the rule.
    const char* name = extras.terminal_name.c_str();
    const int terminal = ::open(name, O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) return TERMINAL;
    ::close(terminal);
  }
  if (posix.umask) ::umask(static_cast<mode_t>(*posix.umask));
  for (const ResourceLimit& limit : posix.limits) {
    const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
    if (::setrlimit(limit.resource, &value) != 0) return LIMIT;
  }
  if (posix.run_as) {
    if (::setgroups(0, nullptr) != 0) return GROUPS;
    if (::setgid(static_cast<gid_t>(*posix.run_as)) != 0) return GID;
    if (::setuid(static_cast<uid_t>(*posix.run_as)) != 0) return UID;
  }
  if (posix.tracer) {
#ifdef __linux__
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return TRACE_ME;
#else
    errno = ENOSYS;
    return TRACE_ME;
#endif
  }
  return 0;
}

// The folder for a FIFO or an input file: TMPDIR, else /tmp.
std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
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
  std::string name = temporary_folder() + "/child-fifo-XXXXXX";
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

// A file holding `content`, unlinked at once and open at its start: what a
// host that redirects a file to standard input hands over.
Fd input_file(const std::string& content) {
  std::string name = temporary_folder() + "/child-input-XXXXXX";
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

// Puts `pipe` in place of the child's standard output (or error,
// `stream`): the child writes into it, this process reads it.
void replace(platform::SystemStreams& streams, platform::Stream stream, Pipe pipe) {
  streams.child[stream] = std::move(pipe.write);
  streams.own[stream] = std::move(pipe.read);
}

// A stream nobody reads: filled up first where `fill`, read only once the
// child has exited.
void leave_unread(platform::SystemStreams& streams, platform::Stream stream, bool fill) {
  if (fill) streams.use->filler[stream] = platform::fill_pipe(streams.child[stream].get());
  streams.use->use[stream] = platform::Use::AFTER_EXIT;
}

void no_stream(platform::SystemStreams& streams, platform::Stream stream) {
  streams.own[stream].reset();
  streams.use->use[stream] = platform::Use::NONE;
}

}  // namespace

std::optional<std::string> ChildExtras::unsupported(const ChildRequest& request) const {
  const bool piped = stdin_from == ChildStdin::PIPE || stdin_from == ChildStdin::PIPE_NON_BLOCKING;
  if (!piped && stdin_from != ChildStdin::FILE && !request.input.empty()) {
    return "input for a child whose standard input is neither a pipe nor a file";
  }
  if (!piped && input_delay.count() != 0) {
    return "an input delay for a child whose standard input is no pipe";
  }
  if (posix.tracer && !has_tracer()) return "a tracer, which this system lacks";
  return std::nullopt;
}

void ChildExtras::make_streams(const ChildRequest& request,
                               platform::SystemStreams& streams) const {
  using platform::ERRORS;
  using platform::INPUT;
  using platform::OUTPUT;
  switch (stdin_from) {
    case ChildStdin::PIPE:
      break;
    case ChildStdin::PIPE_NON_BLOCKING:
      // The child's end only: the writing end is a file description of its own.
      platform::set_nonblocking(streams.child[INPUT].get());
      break;
    case ChildStdin::FILE:
      streams.child[INPUT] = input_file(request.input);
      no_stream(streams, INPUT);
      break;
    case ChildStdin::CLOSED:
      streams.child[INPUT].reset();
      no_stream(streams, INPUT);
      break;
    case ChildStdin::DIRECTORY:
      streams.child[INPUT].reset(
          ::open(stdin_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!streams.child[INPUT].valid()) throw_errno(errno, "open " + stdin_directory.string());
      no_stream(streams, INPUT);
      break;
  }
  switch (stdout_to) {
    case ChildStdout::PIPE:
      break;
    case ChildStdout::PIPE_READ_CLOSED:
      no_stream(streams, OUTPUT);
      break;
    case ChildStdout::DEV_FULL:
      streams.child[OUTPUT].reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (!streams.child[OUTPUT].valid()) throw_errno(errno, "open /dev/full");
      no_stream(streams, OUTPUT);
      break;
    case ChildStdout::CLOSED:
      streams.child[OUTPUT].reset();
      no_stream(streams, OUTPUT);
      break;
    case ChildStdout::PIPE_FULL_NEVER_READ:
      leave_unread(streams, OUTPUT, true);
      break;
    case ChildStdout::FIFO_FULL_NEVER_READ:
      replace(streams, OUTPUT, make_fifo());
      leave_unread(streams, OUTPUT, true);
      break;
    case ChildStdout::SOCKET_FULL_NEVER_READ:
      replace(streams, OUTPUT, platform::make_socket_pair());
      leave_unread(streams, OUTPUT, true);
      break;
    case ChildStdout::TERMINAL_STOPPED:
      replace(streams, OUTPUT, make_terminal());
      if (::tcflow(streams.child[OUTPUT].get(), TCOOFF) != 0) throw_errno(errno, "tcflow TCOOFF");
      leave_unread(streams, OUTPUT, false);
      break;
  }
  if (stderr_to == ChildStderr::PIPE_FULL_NEVER_READ) leave_unread(streams, ERRORS, true);
  if (posix.controlling_terminal) {
    // Its other side stays open here as well, so that the child can close
    // its own without the terminal hanging up on it (SIGHUP).
    Terminal terminal = open_terminal();
    streams.own[platform::TERMINAL] = std::move(terminal.master);
    streams.use->use[platform::TERMINAL] = platform::Use::ACTIVE;
    streams.held = std::move(terminal.other);
    terminal_name = terminal.name;
  }
  streams.traced = static_cast<bool>(posix.tracer);
  if (posix.any()) {
    streams.in_child = set_up_in_child;
    streams.in_child_context = this;
    streams.step_name = extra_step_name;
  }
}

bool ChildExtras::traced() const { return static_cast<bool>(posix.tracer); }

void ChildExtras::trace(ProcessId child) const { posix.tracer(child); }

bool ChildExtras::tick(ProcessId child) {
  if (!posix.interrupt) return false;
  if (posix.interrupt->when()) {
    const pid_t target = static_cast<pid_t>(child);
    ::kill(posix.interrupt->to_group ? -target : target, posix.interrupt->signal);
    posix.interrupt.reset();
    return false;
  }
  return true;
}

}  // namespace runner
