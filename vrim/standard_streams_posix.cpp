#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "standard_streams.h"

namespace vrim {

HookStreams prepare_standard_streams() {
  HookStreams streams{STDIN_FILENO, STDOUT_FILENO};
  // One poll asks after all three at once: a closed one is POLLNVAL.
  pollfd entries[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(entries, 3, 0) <= 0) return streams;
  for (const pollfd& entry : entries) {
    if ((entry.revents & POLLNVAL) == 0) continue;
    if (entry.fd == STDIN_FILENO) streams.input = -1;
    if (entry.fd == STDOUT_FILENO) streams.output = -1;
    // open returns the lowest free number, which is `entry.fd` itself.
    const int null_fd = ::open("/dev/null", entry.fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != entry.fd) ::close(null_fd);
  }
  return streams;
}

void write_bytes_unchanged() {}  // a POSIX stream changes no byte

std::string printable_text(std::string_view text) { return std::string(text); }

}  // namespace vrim
