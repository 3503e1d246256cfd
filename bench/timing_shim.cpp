// timing_shim: stands in for vrim in a build of the acceptance suite made to
// time the suite. It runs the real vrim (VRIM_REAL_EXECUTABLE, fixed by the
// build) with its own arguments, environment and standard streams, waits for
// it, appends the run's wall-clock time in nanoseconds, from spawn to reaped
// exit, as one line to the file named by VRIM_BENCH_TIMING_LOG, and exits as
// vrim did. Adding up the lines gives the time the suite spent in tool runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VRIM_REAL_EXECUTABLE
#error "VRIM_REAL_EXECUTABLE must name the vrim executable to run"
#endif

extern char** environ;

namespace {

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  static char real[] = VRIM_REAL_EXECUTABLE;
  argv[0] = real;

  const long long start = now_ns();
  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, real, nullptr, nullptr, argv, environ); error != 0) {
    std::fprintf(stderr, "timing_shim: starting %s: %s\n", real, std::strerror(error));
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "timing_shim: waitpid: %s\n", std::strerror(errno));
      return 127;
    }
  }
  const long long elapsed = now_ns() - start;

  if (const char* log = std::getenv("VRIM_BENCH_TIMING_LOG"); log != nullptr && *log != '\0') {
    // One write with O_APPEND, so that lines of concurrent runs never mix.
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%lld\n", elapsed);
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line, static_cast<std::size_t>(length)) != length) {
      std::fprintf(stderr, "timing_shim: writing %s: %s\n", log, std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
