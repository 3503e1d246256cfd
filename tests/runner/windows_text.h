// UTF-8 inside, UTF-16 at the Windows API, and the system's reason for a
// Win32 error code.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>
#include <system_error>

namespace runner {

// UTF-8 to UTF-16 and back, as WTF-8: an unpaired surrogate, which a
// Windows name or environment value may hold, is written as UTF-8 would
// write its code point (ED A0..BF xx) and read back as that unit, so every
// sequence of units comes back unchanged and a test can hand one to a
// child. Bytes that are neither UTF-8 nor such a surrogate each become
// U+FFFD.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);

// Whether `text` is valid UTF-16 (no unpaired surrogate).
bool is_valid_utf16(std::wstring_view text);

// std::system_error for GetLastError() or `error`, naming `what`.
[[noreturn]] void throw_win32(const std::string& what);
[[noreturn]] void throw_win32(unsigned long error, const std::string& what);

// "Access is denied." for ERROR_ACCESS_DENIED: the system's message
// without its line end.
std::string win32_message(unsigned long error);

}  // namespace runner

#endif
