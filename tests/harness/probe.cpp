// A stand-in child for the fixtures' own tests: it reports what it was
// started with, or misbehaves in one of a few ways, as PROBE_MODE says.
//
//   (unset)       one JSON line on stdout {"argv":[...],"environ":[...],"cwd":"..."},
//                 then reads stdin to its end and writes it back on stderr
//   exit-at-once  writes "exiting without reading\n" on stdout, never reads stdin
//   flood         writes PROBE_FLOOD_BYTES bytes of 'o' on stdout and of 'e' on
//                 stderr, in alternating chunks, then reads stdin to its end and
//                 writes it back on stdout
//   kill-self     ends itself with SIGKILL
//   hang          starts a grandchild (which stays in its process group) that
//                 writes "grandchild <pid>\n" on stdout; both wait forever
//
// Every mode that exits normally exits with PROBE_EXIT_CODE (default 0).
#include <signal.h>
#include <unistd.h>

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
  write_all(STDOUT_FILENO,
            out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  write_all(STDERR_FILENO, read_stdin());
}

void flood() {
  std::size_t left = std::strtoull(env_or("PROBE_FLOOD_BYTES", "0").c_str(), nullptr, 10);
  const std::string out_chunk(65536, 'o');
  const std::string err_chunk(65536, 'e');
  while (left > 0) {
    const std::size_t n = left < out_chunk.size() ? left : out_chunk.size();
    write_all(STDOUT_FILENO, std::string_view(out_chunk).substr(0, n));
    write_all(STDERR_FILENO, std::string_view(err_chunk).substr(0, n));
    left -= n;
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
  } else {
    std::fprintf(stderr, "probe: unknown PROBE_MODE %s\n", mode.c_str());
    return 64;
  }
  return exit_code();
}
