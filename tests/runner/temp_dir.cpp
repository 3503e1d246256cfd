#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <random>
#include <vector>

#include "windows_text.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>  // mkdtemp on Linux
#include <sys/stat.h>
#include <unistd.h>  // mkdtemp on macOS
#endif

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "cleanup_gate.h"

namespace runner {
namespace {

std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::filesystem::path>& live_dirs() {
  static std::set<std::filesystem::path> dirs;
  return dirs;
}

#ifdef _WIN32

// The user's own temporary folder, which only that user (and
// administrators) may enter; a directory made in it inherits that.
std::filesystem::path temporary_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, n));
}

std::filesystem::path make_unique_directory(const std::filesystem::path& base,
                                            std::string_view prefix) {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 random{std::random_device{}() ^
                                static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32};
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    const std::filesystem::path candidate = base / name;
    if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr)) return candidate;
    const DWORD failure = ::GetLastError();
    if (failure != ERROR_ALREADY_EXISTS || attempt == 100) {
      throw_win32(failure, base.string());
    }
  }
}

// Makes `path` writable where it is read-only: Windows refuses to delete
// a read-only file or directory (Go's os.WriteFile(..., 0444), Node's
// chmod 0o444 and git's object files make them).
void clear_read_only(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
  const DWORD writable = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  ::SetFileAttributesW(path.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable);
}

// Removes a link through a handle to the link itself: a read-only link,
// which neither call below removes, is made writable and marked for
// deletion. Its target's attributes are never touched (SetFileAttributesW
// on the link's path would be at liberty to reach them).
bool remove_read_only_link(const std::wstring& path) {
  const HANDLE link =
      ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (link == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(link, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    // Times of zero are left as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    ::SetFileInformationByHandle(link, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  const bool removed =
      ::SetFileInformationByHandle(link, FileDispositionInfo, &dispose, sizeof dispose);
  ::CloseHandle(link);
  return removed;
}

// Removes a file or a link, never what a link points to: RemoveDirectoryW
// takes a junction or a directory link away whatever its target holds,
// DeleteFileW a file link and not its target.
bool remove_entry(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                             ? ::RemoveDirectoryW(path.c_str())
                             : ::DeleteFileW(path.c_str());
    return removed || remove_read_only_link(path);
  }
  clear_read_only(path, attributes);
  return ::DeleteFileW(path.c_str());
}

// Removes `root` with everything below it, never leaving it: every reparse
// point (a junction, a symbolic link, a mount point) is removed as the link
// it is and never entered, so what it points to is not touched. The library's
// remove_all is no use here: this toolchain's symlink_status takes a
// junction for a plain directory and walks through it. Paths are taken in
// their extended-length form, so that no depth is too deep; directories are
// walked with a list of their own, not the call stack.
bool remove_tree(const std::filesystem::path& root) noexcept {
  try {
    std::wstring top = std::filesystem::absolute(root).wstring();
    if (top.rfind(LR"(\\?\)", 0) != 0) {
      top = top.rfind(LR"(\\)", 0) == 0 ? LR"(\\?\UNC\)" + top.substr(2) : LR"(\\?\)" + top;
    }
    // The root itself may have been replaced by a link or a file.
    const DWORD root = ::GetFileAttributesW(top.c_str());
    if (root == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if ((root & FILE_ATTRIBUTE_DIRECTORY) == 0 || (root & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return remove_entry(top, root);
    }
    // Directories to empty, and whether each has been listed already: a
    // listed one is removed once what it held is gone.
    std::vector<std::pair<std::wstring, bool>> pending = {{top, false}};
    bool removed_all = true;
    while (!pending.empty()) {
      const std::size_t at = pending.size() - 1;
      const std::wstring directory = pending[at].first;
      if (pending[at].second) {
        const DWORD attributes = ::GetFileAttributesW(directory.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) clear_read_only(directory, attributes);
        removed_all = ::RemoveDirectoryW(directory.c_str()) && removed_all;
        pending.pop_back();
        continue;
      }
      pending[at].second = true;
      WIN32_FIND_DATAW entry{};
      const HANDLE find = ::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, 0);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = directory + L"\\" + name;
        const DWORD attributes = entry.dwFileAttributes;
        const bool directory_entry = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (directory_entry && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
          pending.emplace_back(path, false);
        } else {
          removed_all = remove_entry(path, attributes) && removed_all;
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    return removed_all;
  } catch (...) {
    return false;
  }
}

#else

// The folder the environment names for temporary files, as the C++ library
// reads it, else /tmp. Not checked here: a folder that does not exist is
// reported by the attempt to make a directory in it, with its path.
std::filesystem::path temporary_folder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

std::filesystem::path make_unique_directory(const std::filesystem::path& base,
                                            std::string_view prefix) {
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), base.string());
  }
  // mkdtemp asks for 0700, and the umask takes its bits from that: under
  // 0177 the owner could not enter the directory. Its mode is set outright.
  // A file system that keeps no modes refuses the change; the directory is
  // usable there as it is.
  if (::chmod(name.c_str(), 0700) != 0 && errno != EPERM && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    const int error = errno;
    ::rmdir(name.c_str());
    throw std::system_error(error, std::generic_category(), "chmod " + name);
  }
  return name;
}

// Gives the directory `name` in `parent` owner read, write and search
// permission when it lacks any, never through a symbolic link: a walk must
// list it, enter it and remove what is in it. For its owner (or root).
void make_walkable(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) return;
  const mode_t wanted = (info.st_mode & 07777) | S_IRWXU;
  if ((info.st_mode & S_IRWXU) == S_IRWXU) return;
  if (::fchmodat(parent, name, wanted, AT_SYMLINK_NOFOLLOW) == 0) return;
  // Where the system has no chmod that refuses links, the entry was a
  // directory a moment ago; nothing runs in the tree any more to change that.
  if (errno == ENOTSUP || errno == EOPNOTSUPP) ::fchmodat(parent, name, wanted, 0);
}

// The directory `name` in `parent`, opened to walk, never through a link.
DIR* open_walkable(int parent, const char* name) {
  make_walkable(parent, name);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

using FileId = std::pair<dev_t, ino_t>;

// Removes `root` with everything below it. The walk holds one directory
// open at a time, whatever the depth: it goes down into a subdirectory it
// cannot remove, and back up through "..", where the emptied subdirectory is
// removed on the next pass. A directory it cannot empty is given up, so that
// the walk ends. Links are removed, never followed.
bool remove_tree(const std::filesystem::path& root) noexcept {
  const std::string path = root.string();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  DIR* dir = open_walkable(AT_FDCWD, path.c_str());
  if (dir == nullptr) return ::rmdir(path.c_str()) == 0;
  std::set<FileId> given_up;
  int depth = 0;
  for (;;) {
    bool descended = false;
    bool stuck = false;
    // Entries are removed while the directory is read, which may hide
    // others from that pass: another pass follows any that removed something.
    for (bool removed = true; removed && !descended;) {
      removed = false;
      stuck = false;
      ::rewinddir(dir);
      const int fd = ::dirfd(dir);
      while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        if (::unlinkat(fd, name, 0) == 0 || ::unlinkat(fd, name, AT_REMOVEDIR) == 0) {
          removed = true;
          continue;
        }
        struct stat info {};
        if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          stuck = true;
          continue;
        }
        if (!S_ISDIR(info.st_mode) || given_up.count({info.st_dev, info.st_ino}) != 0) {
          stuck = true;
          continue;
        }
        DIR* child = open_walkable(fd, name);
        if (child == nullptr) {
          given_up.insert({info.st_dev, info.st_ino});
          stuck = true;
          continue;
        }
        ::closedir(dir);
        dir = child;
        ++depth;
        descended = true;
        break;
      }
    }
    if (descended) continue;
    struct stat self {};
    if (stuck && ::fstat(::dirfd(dir), &self) == 0) given_up.insert({self.st_dev, self.st_ino});
    if (depth == 0) {
      ::closedir(dir);
      return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
    }
    const int parent = ::openat(::dirfd(dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::closedir(dir);
    dir = parent < 0 ? nullptr : ::fdopendir(parent);
    if (dir == nullptr) {
      if (parent >= 0) ::close(parent);
      return false;
    }
    --depth;
  }
}

#endif

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const std::filesystem::path base = temporary_folder();
  // Made and listed under one lock: the clean-up after a signal never misses
  // a directory that exists; and none is made once it has begun.
  const CleanUpGate gate;
  const std::lock_guard lock(live_mutex());
  path_ = make_unique_directory(base, prefix);
  live_dirs().insert(path_);
}

TempDir::~TempDir() {
  const std::lock_guard lock(live_mutex());
  if (!kept_) remove_tree(path_);
  live_dirs().erase(path_);
}

void TempDir::keep() {
  const std::lock_guard lock(live_mutex());
  kept_ = true;
  live_dirs().erase(path_);
}

void remove_live_temp_dirs() {
  const std::lock_guard lock(live_mutex());
  for (const std::filesystem::path& dir : live_dirs()) remove_tree(dir);
}

}  // namespace runner
