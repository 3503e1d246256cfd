#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "standard_streams.h"

namespace vrim {

HookStreams prepare_standard_streams() {
  HookStreams streams{STDIN_FILENO, STDOUT_FILENO};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) streams.input = -1;
    if (fd == STDOUT_FILENO) streams.output = -1;
    // open returns the lowest free number, which is `fd` itself.
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
  // A host that closes our standard output must not kill us mid-way; the
  // failed write is reported and no sentinel is recorded.
  std::signal(SIGPIPE, SIG_IGN);
  return streams;
}

}  // namespace vrim
