#include "env_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "support/windows_text.h"
#endif

#include "checks.h"
#include "text.h"

namespace harness {

std::mutex ENV_LOCK;

std::unique_lock<std::mutex> lock_env() { return std::unique_lock<std::mutex>(ENV_LOCK); }

namespace {

constexpr const char* kHome = "QEL_HOME";
constexpr const char* kRoot = "CLAUDE_PLUGIN_ROOT";
constexpr const char* kVersion = "QEL_OVERRIDE_PKG_VERSION";

#ifdef _WIN32
// Through the Win32 environment, which children inherit (the C runtime
// keeps a copy of its own that CreateProcessW never sees). Names and values
// are UTF-16 there and UTF-8 here; an empty value is set, not removed.

void restore(const char* name, const std::optional<std::string>& saved) noexcept {
  const std::wstring wide_name = support::to_wide(name);
  ::SetEnvironmentVariableW(wide_name.c_str(), saved ? support::to_wide(*saved).c_str() : nullptr);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const std::wstring wide_name = support::to_wide(name);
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
  if (!support::is_valid_utf16(value)) return std::nullopt;
  return support::from_wide(value);
}

void set_env(const char* name, const std::string& value) {
  if (!::SetEnvironmentVariableW(support::to_wide(name).c_str(), support::to_wide(value).c_str())) {
    SUITE_FAIL(std::string("failed to set ") + name + " to " + debug_quote(value) + ": " +
               support::win32_message(::GetLastError()));
  }
}

void remove_env(const char* name) {
  if (!::SetEnvironmentVariableW(support::to_wide(name).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    SUITE_FAIL(std::string("failed to remove ") + name + ": " +
               support::win32_message(::GetLastError()));
  }
}

#else

// Restores one variable on release; never throws from a destructor, since a
// name that was set before can always be set again.
void restore(const char* name, const std::optional<std::string>& saved) noexcept {
  if (saved) {
    ::setenv(name, saved->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    SUITE_FAIL(std::string("failed to set ") + name + " to " + debug_quote(value) + ": " +
               std::strerror(errno));
  }
}

void remove_env(const char* name) {
  if (::unsetenv(name) != 0) {
    SUITE_FAIL(std::string("failed to remove ") + name + ": " + std::strerror(errno));
  }
}

#endif

EnvGuard::EnvGuard(const std::filesystem::path& plugin_home,
                   const std::filesystem::path& plugin_root,
                   std::optional<std::string_view> version)
    : saved_home_(env_text(kHome)),
      saved_root_(env_text(kRoot)),
      saved_version_(env_text(kVersion)) {
  set_env(kHome, plugin_home.string());
  set_env(kRoot, plugin_root.string());
  if (version) {
    set_env(kVersion, std::string(*version));
  } else {
    remove_env(kVersion);
  }
}

EnvGuard::~EnvGuard() {
  restore(kHome, saved_home_);
  restore(kRoot, saved_root_);
  restore(kVersion, saved_version_);
}

}  // namespace harness
