#include "sentinel_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checks.h"
#include "text.h"
#ifdef _WIN32
#include "support/windows_text.h"
#endif

namespace harness {

namespace {

// What the suite writes: the compact record of `version`.
std::string sentinel_record(std::string_view version) {
  std::string content = "{\"version\":\"";
  content += version;
  content += "\"}";
  return content;
}

}  // namespace

#ifdef _WIN32

namespace {

std::string os_error(DWORD error) {
  return std::string(ERROR_RESULT_MESSAGE) + ": " + support::win32_message(error) + " (os error " +
         std::to_string(error) + ")";
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

SentinelText read_sentinel_file(const std::filesystem::path& home) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  // Opened as a file reads, a link followed; a directory cannot be opened
  // this way (it would need FILE_FLAG_BACKUP_SEMANTICS) and reads as none.
  // Shared for everything, so that the tool may replace it meanwhile.
  const FileHandle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return {};
  const DWORD type = ::GetFileType(file.get());
  std::string content;
  // A device (NUL, a console) gives nothing without waiting.
  if (type == FILE_TYPE_CHAR) return content;
  bool failed = false;
  while (content.size() < SENTINEL_READ_LIMIT) {
    char buffer[64 * 1024];
    DWORD wanted =
        static_cast<DWORD>(std::min(sizeof buffer, SENTINEL_READ_LIMIT - content.size()));
    if (type == FILE_TYPE_PIPE) {
      // Only what the pipe holds now: a read of more would wait.
      DWORD available = 0;
      if (!::PeekNamedPipe(file.get(), nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) break;
      wanted = std::min(wanted, available);
    }
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, wanted, &n, nullptr)) {
      failed = ::GetLastError() != ERROR_BROKEN_PIPE;
      break;
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  if (failed || !is_valid_utf8(content)) return {};
  return content;
}

void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  const std::string content = sentinel_record(version);
  const FileHandle file(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail(os_error(::GetLastError()), where);
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteFile(file.get(), rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) {
      fail(os_error(::GetLastError()), where);
    }
    rest.remove_prefix(n);
  }
}

#else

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
  const std::string content = sentinel_record(version);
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

#endif

}  // namespace harness
