// The POSIX side of system.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "system.h"
#include "text.h"

namespace harness::sys {
namespace {

SystemError last_error(int error) {
  return {static_cast<unsigned long>(error), std::strerror(error)};
}

}  // namespace

const char* const TOOL_FILE_NAME = "vrim";
const char* const KILLED_WITH = "its process group";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<SystemError> set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) return last_error(errno);
  return std::nullopt;
}

std::optional<SystemError> remove_env(const char* name) {
  if (::unsetenv(name) != 0) return last_error(errno);
  return std::nullopt;
}

FileReader::FileReader(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from hanging the suite, in open (no writer) and
  // in read (a writer that writes nothing).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  handle_ = fd;
  if (fd >= 0) type_ = info.st_mode & S_IFMT;
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool FileReader::is_open() const { return handle_ >= 0; }

std::optional<std::uint64_t> FileReader::regular_size() const {
  struct stat info {};
  if (type_ != S_IFREG || ::fstat(static_cast<int>(handle_), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

long FileReader::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A FIFO whose writer has nothing more for now.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

std::optional<SystemError> write_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error(errno);
  // Whatever the umask took from 0644, the owner (the tool, run as this
  // user) can read and write the file. Best effort where modes are not kept.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
    (void)::fchmod(fd, (info.st_mode & 07777) | S_IRUSR | S_IWUSR);
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return last_error(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return last_error(errno);
  return std::nullopt;
}

std::optional<SystemError> make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error(errno);
  // The umask may have taken the owner's own bits of 0700.
  if (::chmod(path.c_str(), 0700) != 0 && errno != EPERM && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return last_error(errno);
  }
  return std::nullopt;
}

std::optional<std::string> not_a_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  return std::nullopt;
}

std::optional<std::filesystem::path> own_executable() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  // It may name a symbolic link (the suite started through one): the real
  // file is what /proc/self/exe names elsewhere, and the tool is beside it.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
#else
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
#endif
}

}  // namespace harness::sys
