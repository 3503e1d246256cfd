// The POSIX side of hook_check's test fixture: file descriptors and pipes.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "hook_check_fixture.h"

namespace vrim::test_io {
namespace {

// A pipe whose two ends are closed on exec and carry `status_flags`
// (O_NONBLOCK or 0). pipe2 would do it in one call, but macOS lacks it.
bool make_pipe(int fds[2], int status_flags) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[i], F_SETFL, status_flags) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
  }
  return true;
}

}  // namespace

UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

UniqueFd open_for_writing(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

long long read_position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

UniqueFd write_end_nobody_reads() {
  // vrim's main ignores SIGPIPE, so that a write to a closed pipe fails with
  // EPIPE; this process does the same.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (!make_pipe(fds, 0)) return UniqueFd();
  ::close(fds[0]);
  return UniqueFd(fds[1]);
}

FullPipe full_pipe(bool non_blocking) {
  int fds[2];
  if (!make_pipe(fds, O_NONBLOCK)) return {};
  FullPipe pipe{UniqueFd(fds[1]), UniqueFd(fds[0])};
  const std::string filler(4096, 'x');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, non_blocking ? O_NONBLOCK : 0);
  return pipe;
}

bool is_non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace vrim::test_io
