// peak_rss: the peak memory (max RSS) of a command, as wait4 reports it.
// Runs the command `--runs` times with the payload file on standard input and
// standard output discarded, and prints the median max RSS in KiB.
//
// usage: peak_rss [--runs N] [--payload FILE] COMMAND [ARGUMENT...]
//
// The kernel counts into a child's max RSS the memory of the process it was
// before exec. So the command is started with fork, not vfork or
// posix_spawn (whose child shares, and is charged with, all of this
// process's memory), and this program is linked statically and keeps little
// memory of its own, which the forked copy then carries into the count. Run
// it on a do-nothing program to see that floor.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void die(const char* what, const char* detail) {
  std::fprintf(stderr, "peak_rss: %s: %s\n", what, detail);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  const char* payload = "/dev/null";
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--runs") == 0 && first + 1 < argc) {
      runs = std::atoi(argv[++first]);
    } else if (std::strcmp(argv[first], "--payload") == 0 && first + 1 < argc) {
      payload = argv[++first];
    } else {
      break;
    }
  }
  if (first >= argc || runs < 1 || runs > 1000) {
    std::fputs("usage: peak_rss [--runs N (1..1000)] [--payload FILE] COMMAND [ARGUMENT...]\n",
               stderr);
    return 2;
  }

  static long peaks[1000];
  for (int run = 0; run < runs; ++run) {
    const int input = ::open(payload, O_RDONLY | O_CLOEXEC);
    if (input < 0) die(payload, std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) die("fork", std::strerror(errno));
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (::dup2(input, STDIN_FILENO) < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        _exit(126);
      ::execv(argv[first], argv + first);
      _exit(127);
    }
    ::close(input);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
      if (errno != EINTR) die("wait4", std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[first], "did not exit 0");
    peaks[run] = usage.ru_maxrss;
  }
  std::sort(peaks, peaks + runs);
  std::printf("%ld\n", peaks[runs / 2]);
  return 0;
}
