// Helpers shared by the fixtures' own tests.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#ifdef _WIN32
#include "runner/windows_text.h"
#endif

namespace harness_tests {

// The message of the CheckFailure that `action` ends with, or absent when it
// returns normally.
template <typename Action>
std::optional<std::string> failure_message(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const harness::CheckFailure& failure) {
    return failure.message;
  }
  return std::nullopt;
}

// A variable of this process exactly as the platform holds it (any bytes;
// on Windows the Win32 environment, which children inherit, as UTF-8).
#ifdef _WIN32
inline std::optional<std::string> raw_env(const char* name) {
  const std::wstring wide_name = runner::to_wide(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return runner::from_wide(value);
}

inline void set_raw_env(const char* name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(runner::to_wide(name).c_str(),
                            value ? runner::to_wide(*value).c_str() : nullptr);
}
#else
inline std::optional<std::string> raw_env(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

inline void set_raw_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
#endif

// Saves the named variables of this process and puts them back, byte for
// byte, when released, so that a test leaves the environment as it found it.
class SavedEnvironment {
 public:
  SavedEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_.emplace_back(name, raw_env(name));
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) set_raw_env(name, value);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace harness_tests
