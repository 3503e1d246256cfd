#include "sentinel_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checks.h"
#include "text.h"

namespace harness {
namespace {

std::string os_error(int error) {
  return std::string(ERROR_RESULT_MESSAGE) + ": " + std::strerror(error) + " (os error " +
         std::to_string(error) + ")";
}

}  // namespace

SentinelText read_sentinel_file(const std::filesystem::path& home) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  // Whatever is at the path is read as a file reads: a link is followed, a
  // device or FIFO gives what it has. O_NONBLOCK keeps a FIFO from hanging
  // the suite, in open (no writer) and in read (a writer that writes
  // nothing): what can be read without waiting is the content.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return {};
  }
  std::string content;
  bool failed = false;
  while (content.size() < SENTINEL_READ_LIMIT) {
    char buffer[64 * 1024];
    const std::size_t wanted = std::min(sizeof buffer, SENTINEL_READ_LIMIT - content.size());
    const ssize_t n = ::read(fd, buffer, wanted);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A FIFO whose writer has nothing more for now.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      failed = true;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || !is_valid_utf8(content)) return {};
  return content;
}

void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  std::string content = "{\"version\":\"";
  content += version;
  content += "\"}";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(os_error(errno), where);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail(os_error(error), where);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) fail(os_error(errno), where);
}

}  // namespace harness
