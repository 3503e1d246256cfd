#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "home_lock.h"
#include "utf8_path.h"
#include "windows_text.h"

namespace vrim {

Error HomeLock::acquire(const std::filesystem::path& home,
                        std::chrono::steady_clock::time_point deadline, HomeLock& lock) {
  const std::filesystem::path path = home / LOCK_FILE_NAME;
  // Opens a reparse point (symbolic link, junction) at the path itself, never
  // what it points to, so that it can be refused below. The handle is not
  // inherited by any process this one starts.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Error(describe_windows_error("opening the lock", path, ::GetLastError()));
  }
  // The runtime's descriptor owns the handle from here on.
  UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0));
  if (!fd.valid()) {
    ::CloseHandle(handle);
    return Error("opening the lock " + path_to_utf8(path) + ": " + std::strerror(errno));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    return Error(describe_windows_error("inspecting the lock", path, ::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("opening the lock " + path_to_utf8(path) +
                 ": a symbolic link or junction stands there; it is not followed");
  }

  const auto started = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    // The system drops the lock when the handle is closed or its process
    // dies, so a crashed call cannot wedge later ones.
    OVERLAPPED at_start{};
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &at_start)) {
      lock = HomeLock(std::move(fd));
      return {};
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return Error(describe_windows_error("locking", path, error));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
      return Error("locking " + path_to_utf8(path) + ": still held by another call after " +
                   std::to_string(waited.count()) + " ms");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

Error ensure_home(const std::filesystem::path& home) {
  // The root ("C:\", "\\server\share\") is taken as it is; each directory
  // below it is created when missing. A new directory inherits the access
  // rules of its parent (a user profile is the user's alone).
  std::filesystem::path prefix = home.root_path();
  for (const auto& part : home.relative_path()) {
    prefix /= part;
    if (::GetFileAttributesW(prefix.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!::CreateDirectoryW(prefix.c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ALREADY_EXISTS) continue;
      return Error(describe_windows_error("creating the plugin home", prefix, error));
    }
  }
  const DWORD attributes = ::GetFileAttributesW(home.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error(describe_windows_error("inspecting the plugin home", home, ::GetLastError()));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("using the plugin home " + path_to_utf8(home) + ": " + std::strerror(ENOTDIR));
  }
  return {};
}

}  // namespace vrim
