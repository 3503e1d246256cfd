#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "standard_streams.h"

namespace vrim {

HookStreams prepare_standard_streams() {
  HookStreams streams{STDIN_FILENO, STDOUT_FILENO};
  // A closed stream is one whose descriptor the system does not know. (A
  // poll with no events would say POLLNVAL on Linux, but never on macOS,
  // where the lock file would then take descriptor 1 and the primer go
  // into it.) In order, so that each /dev/null takes the number asked
  // after: open returns the lowest free one.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) streams.input = -1;
    if (fd == STDOUT_FILENO) streams.output = -1;
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
  return streams;
}

void write_bytes_unchanged() {}  // a POSIX stream changes no byte

std::string printable_text(std::string_view text) { return std::string(text); }

}  // namespace vrim
