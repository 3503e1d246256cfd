// The probe's system calls on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe_io.h"

// Runs the probe's modes through direct system calls on descriptors 0 to 2, so bytes written need
// no flush before a stall, a kill or _Exit. The common modes call these functions from main, which
// passes a mode name it does not know to run_platform_mode. A grandchild is this same program
// forked and executed again; it learns its role from PROBE_MODE and inherits the other PROBE_
// variables, so the environment carries the settings down a chain.
extern char** environ;

namespace probe {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// A write may take only part of the bytes, so the loop drops what was taken and goes on. Bytes
// already written stay written when a later write fails. On a full non-blocking stdout the EAGAIN
// counts as a failure, and its text becomes the reason.
bool write_all(Stream stream, std::string_view bytes, std::string& reason) {
  const int fd = stream == Stream::STANDARD_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_input() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return bytes;  // no standard input at all
      std::fprintf(stderr, "probe: read: %s\n", std::strerror(errno));
      std::_Exit(70);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void close_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
}

void wait_forever() {
  // pause returns once a signal handler has run, hence the loop.
  for (;;) ::pause();
}

void sleep_ms(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

void create_file(const std::string& path) {
  // A path that cannot be opened, the empty one included, leaves no file and no message.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The parent gets the id as soon as fork succeeds, so a failed execv shows only as the child's
// exit status 70. execv does not search PATH: `program` must be a path that works from the current
// directory.
std::int64_t start_self(const std::string& program, const std::string& mode, bool with_streams,
                        bool own_session) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "probe: fork: %s\n", std::strerror(errno));
    std::_Exit(70);
  }
  if (pid == 0) {
    if (!with_streams) close_standard_streams();
    // setsid fails for a process group leader; a freshly forked child is not one.
    if (own_session) ::setsid();
    ::setenv("PROBE_MODE", mode.c_str(), 1);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    std::_Exit(70);
  }
  return pid;
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void report_platform(nlohmann::json& out) {
  // umask can only be read by setting it, so the mask is zero for a moment and the second call
  // puts it back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  out["umask"] = mask;
  out["uid"] = ::getuid();
  out["own_group"] = ::getpgrp() == ::getpid();
  out["own_session"] = ::getsid(0) == ::getpid();
  // O_NOCTTY keeps the open from making a terminal the controlling one, which would alter what is
  // being reported.
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  out["terminal"] = terminal >= 0;
  if (terminal >= 0) ::close(terminal);
  int death_signal = 0;
#ifdef __linux__
  ::prctl(PR_GET_PDEATHSIG, &death_signal);
#endif
  out["death_signal"] = death_signal;
  out["ignored_signals"] = nlohmann::json::array();
  out["blocked_signals"] = nlohmann::json::array();
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  for (int signal = 1; signal < 32; ++signal) {
    struct sigaction action {};
    // With a null new action, sigaction only queries.
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      out["ignored_signals"].push_back(signal);
    }
    if (sigismember(&blocked, signal) == 1) out["blocked_signals"].push_back(signal);
  }
  for (const auto& [name, resource] :
       {std::pair{"as", RLIMIT_AS}, {"stack", RLIMIT_STACK}, {"fsize", RLIMIT_FSIZE}}) {
    rlimit limit{};
    ::getrlimit(resource, &limit);
    // No limit is reported as -1, which no real limit can equal.
    out["limits"][name] = limit.rlim_cur == RLIM_INFINITY ? -1.0 : double(limit.rlim_cur);
  }
}

void prepare_to_print(bool nonblocking) {
  ::signal(SIGPIPE, SIG_IGN);
  if (nonblocking) {
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  }
}

namespace {

void write_or_exit(Stream stream, std::string_view bytes) {
  std::string reason;
  if (!write_all(stream, bytes, reason)) std::_Exit(70);
}

// Reads to the end before writing anything, because the line on stdout may still gain ", empty at
// first". When a read fails, the error goes to stderr in place of the bytes read so far.
void describe_stdin() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0) {
    write_or_exit(Stream::STANDARD_OUTPUT, "closed\n");
    return;
  }
  std::string kind = S_ISDIR(info.st_mode)    ? "directory"
                     : S_ISFIFO(info.st_mode) ? "pipe"
                                              : "other";
  const bool nonblocking = (::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) != 0;
  if (nonblocking) kind += " non-blocking";
  std::string bytes;
  std::string failure;
  bool first = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN && nonblocking) {
      if (first) kind += ", empty at first";
      // Waits without a timeout; a writer closing the pipe also wakes poll, and the next read then
      // returns 0.
      pollfd readable{STDIN_FILENO, POLLIN, 0};
      ::poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      failure = std::string(std::strerror(errno)) + "\n";
      break;
    }
    first = false;
  }
  write_or_exit(Stream::STANDARD_OUTPUT, kind + "\n");
  write_or_exit(Stream::STANDARD_ERROR, failure.empty() ? bytes : failure);
}

}  // namespace

// Returning true lets main exit with PROBE_EXIT_CODE; false makes it report an unknown mode and
// exit 64.
bool run_platform_mode(const std::string& mode) {
  if (mode == "kill-self") {
    ::raise(SIGKILL);
  } else if (mode == "stop-self") {
    ::raise(SIGSTOP);
  } else if (mode == "describe-stdin") {
    describe_stdin();
  } else if (mode == "list-fds") {
    std::string open;
    for (int fd = 3; fd < 1024; ++fd) {
      // F_GETFD fails on a number that is not open, so descriptors 3 and 5 give "3 5 ". Numbers
      // from 1024 up are not looked at.
      if (::fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
    }
    write_or_exit(Stream::STANDARD_OUTPUT, open + "\n");
    (void)read_input();
  } else if (mode == "inner-grouped") {
    ::setpgid(0, 0);
    sleep_ms(std::stoi(env_or("PROBE_DELAY_MS", "200")));
    create_file(env_or("PROBE_FILE", ""));
  } else if (mode == "write-terminal") {
    const int terminal = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
      write_or_exit(Stream::STANDARD_ERROR, std::string(std::strerror(errno)) + "\n");
      // Exits here because returning true would give PROBE_EXIT_CODE instead of 1.
      std::_Exit(1);
    }
    const std::string_view line = "on the terminal\n";
    if (::write(terminal, line.data(), line.size()) < 0) std::_Exit(70);
    ::close(terminal);
  } else {
    return false;
  }
  return true;
}

// SIGABRT rather than SIGSEGV: a sanitizer build takes over SIGSEGV and
// exits with a status of its own, but leaves SIGABRT alone.
void crash() { std::abort(); }

}  // namespace probe
