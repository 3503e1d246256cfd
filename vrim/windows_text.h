// Text at the Win32 boundary (Windows only): the tool keeps UTF-8 inside and
// calls the wide-character API, and reports a failed call in words.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vrim {

// UTF-8 to UTF-16 and back. Ill-formed input is replaced with U+FFFD, as
// the system's own conversions do.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

// The system's description of a Win32 error code, on one line.
std::string windows_error_text(DWORD error);

// The Win32 handle of the C runtime's descriptor `fd`; INVALID_HANDLE_VALUE
// for a closed or invalid one.
HANDLE handle_of(int fd);

// The errno value that says the same as a Win32 error code of a read or a
// write, so that a failed stream reads alike on every platform ("Broken
// pipe", "Bad file descriptor"); EIO for one that has no such twin.
int errno_from_windows(DWORD error);

}  // namespace vrim
