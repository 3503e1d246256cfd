// A stand-in child for the tests of the child runner and of the suite's
// fixtures: it reports what it was started with, or misbehaves in one of a
// few ways, as PROBE_MODE says.
//
//   (unset)       one JSON line on stdout {"argv":[...],"environ":[...],"cwd":"...",
//                 "umask":n,"uid":n,"own_group":b,"own_session":b,"terminal":b,
//                 "death_signal":n,"ignored_signals":[n,...],"limits":{...}}
//                 (terminal: whether /dev/tty opens),
//                 then reads stdin to its end and writes it back on stderr
//   exit-at-once  writes "exiting without reading\n" on stdout, never reads stdin
//   flood         writes PROBE_FLOOD_BYTES bytes of 'o' on stdout and as many of
//                 'e' on stderr (PROBE_FLOOD_ERROR_BYTES, where set), in
//                 alternating chunks, then reads stdin to its end and writes it
//                 back on stdout
//   kill-self     ends itself with SIGKILL
//   hang          starts a grandchild (which stays in its process group) that
//                 writes "grandchild <pid>\n" on stdout; both wait forever
//   stall         waits forever, alone
//   flood-and-stall  writes PROBE_FLOOD_BYTES bytes of 'o' on stdout, then waits
//                 forever
//   close-and-stall  closes its standard streams, then waits forever
//   stop-self     stops itself with SIGSTOP
//   print         writes "printed\n" on stdout with SIGPIPE ignored; on failure
//                 writes the error on stderr and exits 1
//   print-nonblocking  the same with O_NONBLOCK set on stdout first
//   describe-stdin  writes one line on stdout saying what descriptor 0 is:
//                 "closed", "directory", "pipe" or "other", then " non-blocking"
//                 where O_NONBLOCK is set, then ", empty at first" where a first
//                 read found nothing yet; then reads it to its end (waiting in
//                 poll where it is non-blocking) and writes it back on stderr, or
//                 the read's error where it fails
//   leave-holder  starts a grandchild that keeps stdout open and waits forever,
//                 writes "grandchild <pid>\n" on stdout and exits
//   leave-escaper the same, but the grandchild starts a session of its own and
//                 closes its standard streams first
//   list-fds      writes the numbers of its open descriptors above 2, each
//                 followed by a space, and a line feed; then reads stdin to its end
//   leave-late    starts a grandchild that closes its standard streams, waits
//                 200 ms, creates the file PROBE_FILE and exits; exits at once
//   write-terminal  writes "on the terminal\n" to /dev/tty, or the error on
//                 stderr and exits 1
//   leave-chain   starts a chain of PROBE_CHAIN_LENGTH processes with their
//                 standard streams closed, each in a session of its own, each
//                 exiting once it has started the next; the last waits 200 ms,
//                 creates the file PROBE_FILE and exits; exits at once
//
// Every mode that exits normally exits with PROBE_EXIT_CODE (default 0).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

extern char** environ;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "probe: write: %s\n", std::strerror(errno));
      std::_Exit(70);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_stdin() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "probe: read: %s\n", std::strerror(errno));
      std::_Exit(70);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

int exit_code() { return std::atoi(env_or("PROBE_EXIT_CODE", "0").c_str()); }

void report(int argc, char** argv) {
  nlohmann::json out;
  out["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);
  out["environ"] = nlohmann::json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) out["environ"].push_back(*entry);
  out["cwd"] = std::filesystem::current_path().string();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  out["umask"] = mask;
  out["uid"] = ::getuid();
  out["own_group"] = ::getpgrp() == ::getpid();
  out["own_session"] = ::getsid(0) == ::getpid();
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  out["terminal"] = terminal >= 0;
  if (terminal >= 0) ::close(terminal);
  int death_signal = 0;
#ifdef __linux__
  ::prctl(PR_GET_PDEATHSIG, &death_signal);
#endif
  out["death_signal"] = death_signal;
  out["ignored_signals"] = nlohmann::json::array();
  for (int signal = 1; signal < 32; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      out["ignored_signals"].push_back(signal);
    }
  }
  for (const auto& [name, resource] :
       {std::pair{"as", RLIMIT_AS}, {"stack", RLIMIT_STACK}, {"fsize", RLIMIT_FSIZE}}) {
    rlimit limit{};
    ::getrlimit(resource, &limit);
    out["limits"][name] = limit.rlim_cur == RLIM_INFINITY ? -1.0 : double(limit.rlim_cur);
  }
  write_all(STDOUT_FILENO,
            out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  write_all(STDERR_FILENO, read_stdin());
}

void flood() {
  const std::string& all = env_or("PROBE_FLOOD_BYTES", "0");
  std::size_t out_left = std::strtoull(all.c_str(), nullptr, 10);
  std::size_t err_left =
      std::strtoull(env_or("PROBE_FLOOD_ERROR_BYTES", all.c_str()).c_str(), nullptr, 10);
  const std::string out_chunk(65536, 'o');
  const std::string err_chunk(65536, 'e');
  while (out_left > 0 || err_left > 0) {
    const std::size_t out = std::min(out_left, out_chunk.size());
    const std::size_t err = std::min(err_left, err_chunk.size());
    write_all(STDOUT_FILENO, std::string_view(out_chunk).substr(0, out));
    write_all(STDERR_FILENO, std::string_view(err_chunk).substr(0, err));
    out_left -= out;
    err_left -= err;
  }
  write_all(STDOUT_FILENO, read_stdin());
}

[[noreturn]] void hang() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "probe: fork: %s\n", std::strerror(errno));
    std::_Exit(70);
  }
  if (pid == 0) {
    write_all(STDOUT_FILENO, "grandchild " + std::to_string(::getpid()) + "\n");
  }
  for (;;) ::pause();
}

void print() {
  ::signal(SIGPIPE, SIG_IGN);
  const ssize_t n = ::write(STDOUT_FILENO, "printed\n", 8);
  if (n < 0) {
    write_all(STDERR_FILENO, std::string(std::strerror(errno)) + "\n");
    std::_Exit(1);
  }
}

void describe_stdin() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0) {
    write_all(STDOUT_FILENO, "closed\n");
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
      pollfd readable{STDIN_FILENO, POLLIN, 0};
      ::poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      failure = std::string(std::strerror(errno)) + "\n";
      break;
    }
    first = false;
  }
  write_all(STDOUT_FILENO, kind + "\n");
  write_all(STDERR_FILENO, failure.empty() ? bytes : failure);
}

void close_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
}

// Starts a grandchild that runs `grandchild` and then exits; the caller
// goes on at once.
template <typename Body>
pid_t start_grandchild(Body grandchild) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "probe: fork: %s\n", std::strerror(errno));
    std::_Exit(70);
  }
  if (pid == 0) {
    grandchild();
    std::_Exit(0);
  }
  return pid;
}

void leave(const std::string& mode) {
  pid_t pid = -1;
  if (mode == "leave-holder") {
    pid = start_grandchild([] {
      for (;;) ::pause();
    });
  } else if (mode == "leave-escaper") {
    // The pid is written before the grandchild lets go of stdout, so that
    // the runner cannot see the end of it first.
    int ready[2];
    if (::pipe(ready) != 0) std::_Exit(70);
    pid = start_grandchild([&] {
      ::setsid();
      close_standard_streams();
      ::close(ready[1]);
      for (;;) ::pause();
    });
    ::close(ready[1]);
    char byte;
    [[maybe_unused]] const ssize_t ignored = ::read(ready[0], &byte, 1);
  } else if (mode == "leave-chain") {
    const std::string file = env_or("PROBE_FILE", "");
    const long length = std::strtol(env_or("PROBE_CHAIN_LENGTH", "1").c_str(), nullptr, 10);
    pid = start_grandchild([&] {
      close_standard_streams();
      // Each link hands the next to whoever adopts orphans, at once.
      for (long link = 1; link < length; ++link) {
        ::setsid();
        if (::fork() != 0) std::_Exit(0);
      }
      ::usleep(200'000);
      std::FILE* made = std::fopen(file.c_str(), "w");
      if (made != nullptr) std::fclose(made);
    });
  } else {
    const std::string file = env_or("PROBE_FILE", "");
    pid = start_grandchild([&] {
      close_standard_streams();
      ::usleep(200'000);
      std::FILE* made = std::fopen(file.c_str(), "w");
      if (made != nullptr) std::fclose(made);
    });
  }
  write_all(STDOUT_FILENO, "grandchild " + std::to_string(pid) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env_or("PROBE_MODE", "");
  if (mode.empty()) {
    report(argc, argv);
  } else if (mode == "exit-at-once") {
    write_all(STDOUT_FILENO, "exiting without reading\n");
  } else if (mode == "flood") {
    flood();
  } else if (mode == "kill-self") {
    ::raise(SIGKILL);
  } else if (mode == "hang") {
    hang();
  } else if (mode == "stall") {
    for (;;) ::pause();
  } else if (mode == "flood-and-stall") {
    std::size_t left = std::strtoull(env_or("PROBE_FLOOD_BYTES", "0").c_str(), nullptr, 10);
    const std::string chunk(65536, 'o');
    for (; left > 0; left -= std::min(left, chunk.size())) {
      write_all(STDOUT_FILENO, std::string_view(chunk).substr(0, std::min(left, chunk.size())));
    }
    for (;;) ::pause();
  } else if (mode == "close-and-stall") {
    close_standard_streams();
    for (;;) ::pause();
  } else if (mode == "stop-self") {
    ::raise(SIGSTOP);
  } else if (mode == "print") {
    print();
  } else if (mode == "print-nonblocking") {
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    print();
  } else if (mode == "describe-stdin") {
    describe_stdin();
  } else if (mode == "list-fds") {
    std::string open;
    for (int fd = 3; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
    }
    std::printf("%s\n", open.c_str());
    std::fflush(stdout);
    (void)read_stdin();
  } else if (mode == "write-terminal") {
    const int terminal = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
      write_all(STDERR_FILENO, std::string(std::strerror(errno)) + "\n");
      return 1;
    }
    write_all(terminal, "on the terminal\n");
    ::close(terminal);
  } else if (mode.starts_with("leave-")) {
    leave(mode);
  } else {
    std::fprintf(stderr, "probe: unknown PROBE_MODE %s\n", mode.c_str());
    return 64;
  }
  return exit_code();
}
