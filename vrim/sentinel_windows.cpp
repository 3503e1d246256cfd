#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "sentinel.h"
#include "utf8_path.h"
#include "windows_text.h"

namespace vrim {
namespace {

const std::wstring kTemporaryPrefix = wide_from_utf8(TEMPORARY_SENTINEL_PREFIX);

// How long a replace or a read of the sentinel is retried while another
// process holds the file open without sharing it (a virus scanner, an
// indexer, a reader of another call): Windows refuses to replace or open
// such a file for a moment, where POSIX would go ahead.
constexpr auto kBusyPatience = std::chrono::milliseconds(1000);

bool busy(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (returning a Win32 error code, ERROR_SUCCESS when it
// worked) until it works, fails for another reason, or kBusyPatience is
// spent on errors that say the file is busy.
template <typename Attempt>
DWORD retry_while_busy(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const DWORD error = attempt();
    if (error == ERROR_SUCCESS || !busy(error) || std::chrono::steady_clock::now() >= deadline) {
      return error;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes the handle; returns whether that worked.
  bool reset() {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return handle == INVALID_HANDLE_VALUE || ::CloseHandle(handle);
  }

 private:
  HANDLE handle_;
};

// Six characters for a temporary sentinel's name, different for each
// process and each try; CREATE_NEW makes a clash a retry, never a sharing.
std::wstring temporary_suffix(unsigned attempt) {
  static constexpr wchar_t kAlphabet[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = ::GetCurrentProcessId() * 0x9E3779B97F4A7C15ull ^
                            ::GetTickCount64() * 0xBF58476D1CE4E5B9ull ^ attempt * 0x94D049BBull;
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  seed ^= static_cast<unsigned long long>(counter.QuadPart) * 0xD6E8FEB86659FD93ull;
  std::wstring suffix;
  for (std::size_t i = 0; i < TEMPORARY_SENTINEL_SUFFIX_LENGTH; ++i) {
    seed ^= seed >> 29;
    seed *= 0xBF58476D1CE4E5B9ull;
    suffix += kAlphabet[(seed >> 32) % 62];
  }
  return suffix;
}

// Removes a reparse point at `path` itself (a symbolic link to a file or a
// directory, or a junction), never what it points to.
DWORD remove_reparse_point(const std::filesystem::path& path, DWORD attributes) {
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? ::RemoveDirectoryW(path.c_str())
                           : ::DeleteFileW(path.c_str());
  return removed ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

Error read_sentinel(const std::filesystem::path& home, SentinelState& state) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  // The reparse point itself is opened, never followed; sharing delete lets
  // another call replace the sentinel while this one reads it.
  HANDLE raw = INVALID_HANDLE_VALUE;
  const DWORD open_error = retry_while_busy([&] {
    raw = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return raw == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
  });
  state = SentinelState();
  if (open_error == ERROR_FILE_NOT_FOUND || open_error == ERROR_PATH_NOT_FOUND) return {};
  if (open_error != ERROR_SUCCESS) {
    return Error(describe_windows_error("opening the sentinel", path, open_error));
  }
  const UniqueHandle file(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return Error(describe_windows_error("inspecting the sentinel", path, ::GetLastError()));
  }
  // A link records nothing; the next record replaces it.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error("reading the sentinel " + path_to_utf8(path) + ": " + std::strerror(EISDIR));
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > MAX_SENTINEL_SIZE) {
    state.kind = SentinelState::Kind::kOversized;
    return {};
  }
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return Error(describe_windows_error("reading the sentinel", path, ::GetLastError()));
    }
    if (n == 0) break;
    state.content.append(buffer, n);
    if (state.content.size() > MAX_SENTINEL_SIZE) {
      state.kind = SentinelState::Kind::kOversized;
      state.content.clear();
      return {};
    }
  }
  state.kind = SentinelState::Kind::kPresent;
  return {};
}

Error PreparedRecord::prepare(const std::filesystem::path& home, std::string_view version,
                              PreparedRecord& record) {
  std::filesystem::path temp_path;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp_path = home / (kTemporaryPrefix + temporary_suffix(attempt));
    // CREATE_NEW: made here and now, never through a link; no one else may
    // open it while it is written.
    raw = ::CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return Error(describe_windows_error("creating a temporary sentinel in", home, error));
    }
  }
  UniqueHandle file(raw);
  PreparedRecord prepared;
  prepared.home_ = home;
  prepared.temporary_ = temp_path;  // removed by `prepared` on any failure below

  const std::string content = sentinel_content(version);
  DWORD written = 0;
  if (!::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr) ||
      written != content.size()) {
    return Error(
        describe_windows_error("writing the temporary sentinel", temp_path, ::GetLastError()));
  }
  if (!::FlushFileBuffers(file.get())) {
    return Error(
        describe_windows_error("flushing the temporary sentinel", temp_path, ::GetLastError()));
  }
  if (!file.reset()) {
    return Error(
        describe_windows_error("closing the temporary sentinel", temp_path, ::GetLastError()));
  }
  record = std::move(prepared);
  return {};
}

Error PreparedRecord::commit() {
  const std::filesystem::path target = home_ / SENTINEL_FILE_NAME;
  const DWORD error = retry_while_busy([&]() -> DWORD {
    // A reparse point at the sentinel's path is removed, never followed: a
    // move does not replace a directory junction, and the record must never
    // land where a link points.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (const DWORD removed = remove_reparse_point(target, attributes);
          removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
        return removed;
      }
    }
    // Write-through: the move is on disk when the call returns, as the
    // directory flush makes it on POSIX.
    return ::MoveFileExW(temporary_.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : ::GetLastError();
  });
  if (error != ERROR_SUCCESS) {
    return Error(describe_windows_error("replacing the sentinel", target, error));
  }
  temporary_.clear();
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& home) {
  WIN32_FIND_DATAW entry{};
  const std::filesystem::path pattern = home / (kTemporaryPrefix + L"*");
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name.size() != kTemporaryPrefix.size() + TEMPORARY_SENTINEL_SUFFIX_LENGTH ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix) {
      continue;
    }
    const std::filesystem::path path = home / std::wstring(name);
    // A link is removed itself; a real directory is left alone.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      (void)remove_reparse_point(path, entry.dwFileAttributes);
    } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::DeleteFileW(path.c_str());
    }
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
}

}  // namespace vrim
