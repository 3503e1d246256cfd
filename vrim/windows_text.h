// Text at the Win32 boundary (Windows only): the tool keeps its text in
// narrow strings and calls the wide-character API, and reports a failed call
// in words.
//
// A Windows name is a sequence of 16-bit units that need not be valid
// UTF-16: an unpaired surrogate is as good a character of a file name or an
// environment value as any. The tool's narrow strings hold such text as
// WTF-8, the one extension of UTF-8 that encodes an unpaired surrogate the
// way UTF-8 would encode its code point (three bytes, ED A0..BF xx). Valid
// UTF-16 gives plain UTF-8, and every sequence of units comes back exactly,
// so a name read from the system is the name handed back to it; nothing is
// replaced with U+FFFD on the way.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vrim {

// UTF-16 units, paired or not, as WTF-8.
std::string wtf8_from_wide(std::wstring_view text);

// WTF-8 (UTF-8 included) as UTF-16 units: an encoded surrogate becomes that
// unit. Bytes that are not WTF-8 (which no name from the system gives) each
// become U+FFFD.
std::wstring wide_from_wtf8(std::string_view text);

// WTF-8 text as well-formed UTF-8 for a reader: an unpaired surrogate is
// written as the six characters "\udXXX", so a message still shows which
// name it was about; everything else is left as it is.
std::string printable_from_wtf8(std::string_view text);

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
