// The Windows primitives of file_system.h: the wide-character API, each
// call given the extended-length form of a full path ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), which reaches the file system as it is and
// past MAX_PATH, whatever the system's long-path policy; files opened as
// Win32 handles and kept as the C runtime's descriptors, which own them from
// then on.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "file_system.h"
#include "windows_path.h"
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

// What a failed open says, in the terms of file_system.h.
Open open_failed(DWORD code) {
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

// Hands `handle` to a runtime descriptor, which owns it from then on.
bool adopt(HANDLE handle, UniqueFd& fd, SystemError& error) {
  const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (descriptor < 0) {
    error = SystemError::from_errno(errno);
    ::CloseHandle(handle);
    return false;
  }
  fd.reset(descriptor);
  return true;
}

// Opens `path` with `access` and `disposition`, and hands the handle to a
// runtime descriptor; a reparse point there is LINK and left closed.
Open open_handle(const std::string& path, DWORD access, DWORD disposition, UniqueFd& fd,
                 SystemError& error) {
  const HANDLE handle =
      ::CreateFileW(extended_length_path(path).c_str(), access, SHARE_ALL, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | NOT_FOLLOWED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    error = SystemError::from_windows(code);
    return open_failed(code);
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
  return adopt(handle, fd, error) ? Open::OPENED : Open::FAILED;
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

// What a failed replace says: Windows refuses to replace (or to open for
// deletion) a file another process holds open.
Replace replace_failed(DWORD code, SystemError& error) {
  failed(error, code);
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                 code == ERROR_LOCK_VIOLATION
             ? Replace::BUSY
             : Replace::FAILED;
}

// The rename flags of FileRenameInfoEx (Windows 10 1607 on), which this
// build's headers declare only for newer targets than it runs on.
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// GetVolumeInformation's flag for a file system that renames and deletes
// with POSIX semantics (NTFS from Windows 10 1709 on).
constexpr DWORD SUPPORTS_POSIX_UNLINK_RENAME = 0x400;

// Whether the volume of the open file `handle` replaces a file that is
// still open elsewhere (with delete shared) when asked to.
bool renames_with_posix_semantics(HANDLE handle) {
  DWORD flags = 0;
  return ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                         0) &&
         (flags & SUPPORTS_POSIX_UNLINK_RENAME) != 0;
}

// Renames the open file `handle` to `to` with FileRenameInfoEx, replacing
// what is there with POSIX semantics. The error code, or ERROR_SUCCESS.
DWORD rename_by_handle(HANDLE handle, const std::string& to) {
  const std::wstring name = extended_length_path(to);
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  // Storage aligned for the structure's handle member.
  std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  const DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
  std::memcpy(info, &flags, sizeof flags);  // the Flags member of the union
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));
  if (::SetFileInformationByHandle(handle, FILE_RENAME_INFO_EX, info, static_cast<DWORD>(size))) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// Whether a rename by handle failed because the system or the file system
// has no FileRenameInfoEx or no POSIX semantics, not because of the files.
bool rename_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

bool full_path(const std::string& path, std::string& full, SystemError& error) {
  DWORD code = ERROR_SUCCESS;
  if (vrim::full_path(path, full, code)) return true;
  return failed(error, code);
}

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
  const DWORD attributes = ::GetFileAttributesW(extended_length_path(path).c_str());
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
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) return Lock::UNSUPPORTED;
  failed(error, code);
  return Lock::FAILED;
}

Made make_private_directory(const std::string& path, SystemError& error) {
  const std::wstring wide = extended_length_path(path);
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return Made::EXISTS;
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return Made::MADE;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return Made::EXISTS;
  failed(error, code);
  return Made::FAILED;
}

std::vector<std::string> directories_to(const std::string& path) {
  // The root ("C:\", "\\server\share\", "\\?\UNC\server\share\", ...) is
  // used as it is, never made: a share is no directory to create, and a
  // part of it taken for one would be made elsewhere. Each directory below
  // it may have to be made.
  std::vector<std::string> directories;
  const std::size_t root = root_length(path);
  for (std::size_t at = path.find('\\', root); at != std::string::npos;
       at = path.find('\\', at + 1)) {
    if (at > root && path[at - 1] != '\\') directories.push_back(path.substr(0, at));
  }
  if (path.size() > root && path.back() != '\\') directories.push_back(path);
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

Replace hold_for_replace(const std::string& from, const std::string& to, ReplaceHold& hold,
                         SystemError& error) {
  hold = {};
  const std::wstring target = extended_length_path(to);
  // The attribute first: a read-only file is refused whoever holds it, and
  // waiting would not change it.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Replace::READ_ONLY;
  }

  // The new file, opened for deletion, which a rename by handle needs.
  const HANDLE source = ::CreateFileW(extended_length_path(from).c_str(), DELETE | SYNCHRONIZE,
                                      SHARE_ALL, nullptr, OPEN_EXISTING, NOT_FOLLOWED, nullptr);
  if (source == INVALID_HANDLE_VALUE) return replace_failed(::GetLastError(), error);
  const bool by_handle = renames_with_posix_semantics(source);
  if (!by_handle) {
    ::CloseHandle(source);
  } else if (!adopt(source, hold.from, error)) {
    return Replace::FAILED;
  }

  // The old file. Without POSIX semantics it must be open nowhere else: an
  // open with no sharing fails (ERROR_SHARING_VIOLATION) while any other
  // process has it open, readers that share delete included.
  if (!by_handle) {
    const HANDLE alone =
        ::CreateFileW(target.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, NOT_FOLLOWED, nullptr);
    if (alone == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Replace::DONE;
      hold = {};
      return replace_failed(code, error);
    }
    ::CloseHandle(alone);
  }
  // Kept open for deletion from here to the rename, with every kind of
  // sharing: readers go on, but nobody can open it without sharing delete,
  // which would stop the rename.
  const HANDLE kept = ::CreateFileW(target.c_str(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL,
                                    nullptr, OPEN_EXISTING, NOT_FOLLOWED, nullptr);
  if (kept == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Replace::DONE;
    hold = {};
    return replace_failed(code, error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(kept, &info)) {
    failed(error);
    ::CloseHandle(kept);
    hold = {};
    return Replace::FAILED;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link is removed, not replaced (see replace()); nothing to keep.
    ::CloseHandle(kept);
    return Replace::DONE;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::CloseHandle(kept);
    hold = {};
    return Replace::READ_ONLY;
  }
  if (!adopt(kept, hold.to, error)) {
    hold = {};
    return Replace::FAILED;
  }
  return Replace::DONE;
}

Replace replace(const std::string& from, const std::string& to, ReplaceHold& hold,
                SystemError& error) {
  const std::wstring target = extended_length_path(to);
  // A reparse point at the target is removed, never followed: a rename does
  // not replace a directory junction, and a record must never land where a
  // link points.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !remove_reparse_point(target, attributes) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    failed(error);
    return Replace::FAILED;
  }
  if (hold.from.valid()) {
    const DWORD code = rename_by_handle(handle_of(hold.from.get()), to);
    if (code == ERROR_SUCCESS) {
      hold = {};
      return Replace::DONE;
    }
    if (!rename_unsupported(code)) return replace_failed(code, error);
    // No rename with POSIX semantics after all: by name, as below.
  }
  hold = {};
  // Write-through: the move is on disk when the call returns, as the
  // directory flush makes it on POSIX.
  if (::MoveFileExW(extended_length_path(from).c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Replace::DONE;
  }
  return replace_failed(::GetLastError(), error);
}

bool flush_directory(const std::string&, SystemError&) { return true; }  // written through

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE search =
      ::FindFirstFileW(extended_length_path(join_path(path, "*")).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(wtf8_from_wide(entry.cFileName));
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return names;
}

bool remove_entry(const std::string& path) {
  const std::wstring wide = extended_length_path(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return remove_reparse_point(wide, attributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return ::DeleteFileW(wide.c_str());
}

std::optional<std::chrono::seconds> entry_age(const std::string& path) {
  // The attributes of a reparse point are its own, never its target's.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(extended_length_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const auto ticks = [](const FILETIME& time) {  // 100 ns since 1601
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  const std::uint64_t now = ticks(now_time);
  const std::uint64_t written = ticks(data.ftLastWriteTime);
  if (now < written) return std::nullopt;
  return std::chrono::seconds((now - written) / 10'000'000);
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

}  // namespace vrim::sys
