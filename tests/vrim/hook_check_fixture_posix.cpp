// The POSIX side of hook_check's test fixture: file descriptors and pipes.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "hook_check_fixture.h"
#include "runner/child_platform_posix.h"

namespace vrim_tests {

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
  platform::Pipe pipe = platform::make_pipe();
  return UniqueFd(pipe.write.release());
}

FullPipe full_pipe(bool non_blocking) {
  platform::Pipe pipe = platform::make_pipe();
  platform::fill_pipe(pipe.write.get());
  platform::set_nonblocking(pipe.write.get(), non_blocking);
  return {UniqueFd(pipe.write.release()), UniqueFd(pipe.read.release())};
}

bool is_non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace vrim_tests
