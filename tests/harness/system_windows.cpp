// The Windows side of system.h: the Win32 environment, which children
// inherit (the C runtime keeps a copy of its own that CreateProcessW never
// sees), in UTF-16 there and UTF-8 here; files through Win32 handles.
#include <windows.h>

#include <algorithm>

#include "runner/windows_text.h"
#include "system.h"

namespace harness::sys {
namespace {

SystemError last_error(DWORD error) { return {error, runner::win32_message(error)}; }

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

const char* const TOOL_FILE_NAME = "vrim.exe";
const char* const KILLED_WITH = "every process of its job object";

std::optional<std::string> env_text(const char* name) {
  const std::wstring wide_name = runner::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating NUL when the buffer is short
  }
  if (!runner::is_valid_utf16(value)) return std::nullopt;
  return runner::from_wide(value);
}

std::optional<SystemError> set_env(const char* name, const std::string& value) {
  // An empty value is set, not removed.
  if (!::SetEnvironmentVariableW(runner::to_wide(name).c_str(), runner::to_wide(value).c_str())) {
    return last_error(::GetLastError());
  }
  return std::nullopt;
}

std::optional<SystemError> remove_env(const char* name) {
  if (!::SetEnvironmentVariableW(runner::to_wide(name).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return last_error(::GetLastError());
  }
  return std::nullopt;
}

FileReader::FileReader(const std::filesystem::path& path) {
  // A directory cannot be opened this way (it would need
  // FILE_FLAG_BACKUP_SEMANTICS). Shared for everything, so that the tool
  // may replace the file meanwhile.
  const HANDLE handle = ::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  type_ = ::GetFileType(handle);
}

FileReader::~FileReader() {
  if (is_open()) ::CloseHandle(handle_of(handle_));
}

bool FileReader::is_open() const { return handle_ != -1; }

std::optional<std::uint64_t> FileReader::regular_size() const {
  LARGE_INTEGER size{};
  if (type_ != FILE_TYPE_DISK || !::GetFileSizeEx(handle_of(handle_), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

long FileReader::read_some(char* buffer, std::size_t size) {
  // A device (NUL, a console) would wait for input.
  if (type_ == FILE_TYPE_CHAR) return 0;
  DWORD wanted = static_cast<DWORD>(size);
  if (type_ == FILE_TYPE_PIPE) {
    DWORD available = 0;
    // A pipe whose writer is gone has nothing more to give.
    if (!::PeekNamedPipe(handle_of(handle_), nullptr, 0, nullptr, &available, nullptr)) return 0;
    wanted = std::min(wanted, available);
    if (wanted == 0) return 0;
  }
  DWORD n = 0;
  if (!::ReadFile(handle_of(handle_), buffer, wanted, &n, nullptr)) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(n);
}

std::optional<SystemError> write_file(const std::filesystem::path& path, std::string_view content) {
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error(::GetLastError());
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteFile(file, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(file);
      return last_error(error);
    }
    rest.remove_prefix(n);
  }
  ::CloseHandle(file);
  return std::nullopt;
}

std::optional<SystemError> make_private_directory(const std::filesystem::path& path) {
  // A new directory takes its rights from its parent, a user's own
  // temporary folder.
  if (!::CreateDirectoryW(path.c_str(), nullptr)) return last_error(::GetLastError());
  return std::nullopt;
}

std::optional<std::string> not_a_regular_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return runner::win32_message(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::string("not a regular file");
  return std::nullopt;
}

std::optional<std::filesystem::path> own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) return std::filesystem::path(path.substr(0, n));
    path.resize(path.size() * 2);
  }
}

}  // namespace harness::sys
