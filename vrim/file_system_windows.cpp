// The Windows primitives of file_system.h: the wide-character API on UTF-8
// paths turned into UTF-16; files opened as Win32 handles and kept as the C
// runtime's descriptors, which own them from then on.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>

#include "file_system.h"
#include "utf8_path.h"
#include "windows_text.h"

namespace vrim::sys {
namespace {

// A reparse point (symbolic link, junction) is opened itself, never what it
// points to, so that it can be refused; sharing delete lets another call
// replace the file while this one has it open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD NOT_FOLLOWED = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

bool failed(SystemError& error, DWORD code = ::GetLastError()) {
  error = SystemError::from_windows(code);
  return false;
}

// Opens `path` with `access` and `disposition`, and hands the handle to a
// runtime descriptor; a reparse point there is LINK and left closed.
Open open_handle(const std::string& path, DWORD access, DWORD disposition, UniqueFd& fd,
                 SystemError& error) {
  const HANDLE handle = ::CreateFileW(wide_from_utf8(path).c_str(), access, SHARE_ALL, nullptr,
                                      disposition, FILE_ATTRIBUTE_NORMAL | NOT_FOLLOWED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    error = SystemError::from_windows(code);
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return Open::MISSING;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return Open::EXISTS;
      case ERROR_SHARING_VIOLATION:
      case ERROR_ACCESS_DENIED:
      case ERROR_LOCK_VIOLATION:
        // Another process holds it open without sharing (a virus scanner,
        // an indexer, a reader of another call): a moment later it is free.
        return Open::BUSY;
      default:
        return Open::FAILED;
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    failed(error);
    ::CloseHandle(handle);
    return Open::FAILED;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    error = SystemError::from_windows(ERROR_CANT_ACCESS_FILE);
    return Open::LINK;
  }
  const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (descriptor < 0) {
    error = SystemError::from_errno(errno);
    ::CloseHandle(handle);
    return Open::FAILED;
  }
  fd.reset(descriptor);
  return Open::OPENED;
}

FileInfo info_of(DWORD attributes, unsigned long long size) {
  FileInfo info;
  info.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::DIRECTORY : Kind::FILE;
  info.size = size;
  return info;
}

// Removes a reparse point at `path` itself (a symbolic link to a file or a
// directory, or a junction), never what it points to.
bool remove_reparse_point(const std::wstring& path, DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                      : ::DeleteFileW(path.c_str());
}

}  // namespace

Open open_for_reading(const std::string& path, UniqueFd& fd, SystemError& error) {
  return open_handle(path, GENERIC_READ, OPEN_EXISTING, fd, error);
}

Open open_existing(const std::string& path, UniqueFd& fd, SystemError& error) {
  return open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, fd, error);
}

Open create_exclusive(const std::string& path, UniqueFd& fd, SystemError& error) {
  // CREATE_NEW: made here and now, never through a link.
  return open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, fd, error);
}

bool inspect(int fd, FileInfo& info, SystemError& error) {
  BY_HANDLE_FILE_INFORMATION status{};
  if (!::GetFileInformationByHandle(handle_of(fd), &status)) return failed(error);
  info =
      info_of(status.dwFileAttributes,
              (static_cast<unsigned long long>(status.nFileSizeHigh) << 32) | status.nFileSizeLow);
  return true;
}

bool inspect_path(const std::string& path, FileInfo& info, SystemError& error) {
  const DWORD attributes = ::GetFileAttributesW(wide_from_utf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed(error);
  info = info_of(attributes, 0);
  return true;
}

Lock try_lock(int fd, SystemError& error) {
  OVERLAPPED at_start{};
  if (::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at_start)) {
    return Lock::LOCKED;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Lock::BUSY;
  failed(error, code);
  return Lock::FAILED;
}

Made make_private_directory(const std::string& path, SystemError& error) {
  const std::wstring wide = wide_from_utf8(path);
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return Made::EXISTS;
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return Made::MADE;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return Made::EXISTS;
  failed(error, code);
  return Made::FAILED;
}

std::vector<std::string> directories_to(const std::string& path) {
  // The root ("C:\") is taken as it is; each directory below it may have to
  // be made.
  const std::filesystem::path home = path_from_utf8(path);
  std::filesystem::path prefix = home.root_path();
  std::vector<std::string> directories;
  for (const auto& part : home.relative_path()) {
    prefix /= part;
    directories.push_back(path_to_utf8(prefix));
  }
  return directories;
}

bool flush(int fd, SystemError& error) {
  return ::FlushFileBuffers(handle_of(fd)) || failed(error);
}

bool close(UniqueFd& fd, SystemError& error) {
  if (::_close(fd.release()) == 0) return true;
  error = SystemError::from_errno(errno);
  return false;
}

Replace replace(const std::string& from, const std::string& to, SystemError& error) {
  const std::wstring target = wide_from_utf8(to);
  // A reparse point at the target is removed, never followed: a move does
  // not replace a directory junction, and a record must never land where a
  // link points.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !remove_reparse_point(target, attributes) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    failed(error);
    return Replace::FAILED;
  }
  // Write-through: the move is on disk when the call returns, as the
  // directory flush makes it on POSIX.
  if (::MoveFileExW(wide_from_utf8(from).c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Replace::DONE;
  }
  const DWORD code = ::GetLastError();
  failed(error, code);
  // Windows refuses to replace a file another process holds open.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                 code == ERROR_LOCK_VIOLATION
             ? Replace::BUSY
             : Replace::FAILED;
}

bool flush_directory(const std::string&, SystemError&) { return true; }  // written through

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW(wide_from_utf8(join_path(path, "*")).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(utf8_from_wide(entry.cFileName));
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return names;
}

bool remove_entry(const std::string& path) {
  const std::wstring wide = wide_from_utf8(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return remove_reparse_point(wide, attributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return ::DeleteFileW(wide.c_str());
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

}  // namespace vrim::sys
