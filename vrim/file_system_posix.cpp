// The POSIX primitives of file_system.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "file_system.h"

namespace vrim::sys {
namespace {

// What a failed open says, in the terms of file_system.h; `error` holds
// the system's word for it in every case.
Open open_failed(SystemError& error) {
  error = SystemError::from_errno(errno);
  if (errno == ENOENT) return Open::MISSING;
  if (errno == EEXIST) return Open::EXISTS;
  if (errno == ELOOP) return Open::LINK;  // O_NOFOLLOW met a symbolic link
  return Open::FAILED;
}

Open opened(int fd, UniqueFd& out, SystemError& error) {
  if (fd < 0) return open_failed(error);
  out.reset(fd);
  return Open::OPENED;
}

// While it lives, files and directories are made with exactly the mode
// asked for, whatever the umask: one that takes the owner's own bits
// (0777) would make the lock, a record or the home unusable, and another
// call that opens it the moment it exists must find it usable already, so
// setting the mode afterwards is too late. The umask belongs to the
// process, and the tool runs on one thread.
class ExactModes {
 public:
  ExactModes() : saved_(::umask(0)) {}
  ~ExactModes() { ::umask(saved_); }
  ExactModes(const ExactModes&) = delete;
  ExactModes& operator=(const ExactModes&) = delete;

 private:
  mode_t saved_;
};

FileInfo info_of(const struct stat& status) {
  FileInfo info;
  info.kind = S_ISREG(status.st_mode)   ? Kind::FILE
              : S_ISDIR(status.st_mode) ? Kind::DIRECTORY
                                        : Kind::OTHER;
  info.size = static_cast<std::uint64_t>(status.st_size);
  return info;
}

bool failed(SystemError& error) {
  error = SystemError::from_errno(errno);
  return false;
}

}  // namespace

bool full_path(const std::string& path, std::string& full, SystemError&) {
  full = path;  // the system parses it alike at every call
  return true;
}

Open open_for_reading(const std::string& path, UniqueFd& fd, SystemError& error) {
  // O_NONBLOCK: a FIFO at the path must not hold the call at its open.
  return opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), fd, error);
}

Open open_existing(const std::string& path, UniqueFd& fd, SystemError& error) {
  return opened(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC), fd, error);
}

Open create_exclusive(const std::string& path, UniqueFd& fd, SystemError& error) {
  // O_EXCL never follows a link.
  const ExactModes exact;
  return opened(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), fd,
                error);
}

bool inspect(int fd, FileInfo& info, SystemError& error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return failed(error);
  info = info_of(status);
  return true;
}

bool inspect_path(const std::string& path, FileInfo& info, SystemError& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return failed(error);
  info = info_of(status);
  return true;
}

Lock try_lock(int fd, SystemError& error) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::LOCKED;
  if (errno == EWOULDBLOCK || errno == EINTR) return Lock::BUSY;
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS) {
    return Lock::UNSUPPORTED;
  }
  error = SystemError::from_errno(errno);
  return Lock::FAILED;
}

Made make_private_directory(const std::string& path, SystemError& error) {
  const ExactModes exact;
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Made::EXISTS;
    failed(error);
    return Made::FAILED;
  }
  return Made::MADE;
}

std::vector<std::string> directories_to(const std::string& path) {
  std::vector<std::string> directories;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/') directories.push_back(path.substr(0, slash));
  }
  if (!path.empty() && path.back() != '/') directories.push_back(path);
  return directories;
}

namespace {

// Flushes `fd` to the disk itself. On macOS fsync hands the data to the
// drive, whose cache may still lose it; F_FULLFSYNC asks the drive to
// write it (fsync where the file system refuses that).
int full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

bool flush(int fd, SystemError& error) { return full_sync(fd) == 0 || failed(error); }

bool close(UniqueFd& fd, SystemError& error) { return ::close(fd.release()) == 0 || failed(error); }

Replace hold_for_replace(const std::string&, const std::string&, ReplaceHold&, SystemError&) {
  // rename replaces any file the directory lets it, open or not, whatever
  // the file's own mode.
  return Replace::DONE;
}

Replace replace(const std::string& from, const std::string& to, ReplaceHold&, SystemError& error) {
  // rename replaces a symbolic link at `to` itself, never its referent.
  if (::rename(from.c_str(), to.c_str()) == 0) return Replace::DONE;
  error = SystemError::from_errno(errno);
  return Replace::FAILED;
}

bool flush_directory(const std::string& path, SystemError& error) {
  const UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return failed(error);
  return full_sync(directory.get()) == 0 || failed(error);
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) names.emplace_back(entry->d_name);
  ::closedir(directory);
  return names;
}

bool remove_entry(const std::string& path) {
  // unlink removes a symbolic link itself and refuses a directory.
  return ::unlink(path.c_str()) == 0;
}

std::optional<std::chrono::seconds> entry_age(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  const std::int64_t written = static_cast<std::int64_t>(status.st_mtime);
  if (now < written) return std::nullopt;
  return std::chrono::seconds(now - written);
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace vrim::sys
