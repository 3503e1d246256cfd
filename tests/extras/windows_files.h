// Files as a Windows test looks at them: through the extended-length form
// of a full path, so that names past MAX_PATH and names Windows would
// otherwise parse (trailing dots and spaces) are reached as they are.
// Header-only, Windows only.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// "\\?\C:\..." or "\\?\UNC\server\share\..." for the full path `path`; a
// path already in that form is returned as it is.
inline std::wstring long_form(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

// The first 4 KiB of the file at `path`, or nullopt where it cannot be read.
inline std::optional<std::string> content_at(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content(4096, '\0');
  DWORD read = 0;
  const BOOL ok =
      ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr);
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  content.resize(read);
  return content;
}

inline bool exists_at(const std::wstring& path) {
  return ::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names in the directory at `path`, sorted, without "." and "..".
inline std::vector<std::wstring> names_at(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW(long_form(path + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace runner

#endif
