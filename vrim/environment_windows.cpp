#include <windows.h>

#include <string>

#include "environment.h"
#include "windows_text.h"

namespace vrim {

std::string environment_text(const char* name) {
  // The wide API: the narrow environment holds the ANSI code page's
  // rendering of a value, which loses what that page cannot spell. The
  // value is kept as WTF-8, which keeps an unpaired surrogate too, so that
  // a home is the directory named and a version is what was set.
  const std::wstring wide_name = wide_from_wtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) return {};  // unset, or set and empty
    if (length < value.size()) {
      value.resize(length);
      return wtf8_from_wide(value);
    }
    value.resize(length);  // the size needed, with the terminating NUL
  }
}

std::string user_home_from_environment() {
  std::string home = environment_text("USERPROFILE");
  return home.empty() ? environment_text("HOME") : home;
}

std::string user_database_home() { return {}; }

}  // namespace vrim
