#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fd_io.h"

namespace vrim {
namespace {

// Waits until `fd` is ready for `events` or `deadline` passes (never when
// `deadline` is max()). Returns 0 when ready, else ETIMEDOUT or errno.
int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0) return EBADF;  // poll would skip it and wait for nothing
  for (;;) {
    int timeout_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, timeout_ms);
    if (n > 0) return 0;  // ready, or an error the next call reports
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int read_chunks(int fd, const std::function<void(std::string_view)>& sink) {
  // Not on the stack (the tool runs under a 64 KiB stack limit) and not on
  // the heap (growing and trimming it costs two system calls per call): the
  // tool reads one input, on one thread, so one static buffer serves. Its
  // pages are touched only as far as the input fills them.
  static char buffer[READ_CHUNK_SIZE];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, READ_CHUNK_SIZE);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int error = wait_for(fd, POLLIN, std::chrono::steady_clock::time_point::max());
        error != 0) {
      return error;
    }
  }
}

int drain(int fd) {
  return read_chunks(fd, [](std::string_view) {});
}

int write_all_before(int fd, std::string_view bytes,
                     std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (const int error = wait_for(fd, POLLOUT, deadline); error != 0) return error;
    const std::size_t size = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data(), size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vrim
