// Paths the way Windows parses them (Windows only): the roots of the forms a
// path can take, the full path of a home made once, and the extended-length
// form ("\\?\") of a full path that every file call is given.
//
// The forms, with the root of each (what is never created, only used):
//   "C:\dir\name"                      root "C:\"
//   "\\server\share\dir\name"          root "\\server\share\"
//   "\\?\C:\dir\name"                  root "\\?\C:\" (no parsing: names as they are)
//   "\\?\UNC\server\share\dir\name"    root "\\?\UNC\server\share\"
//   "\\?\Volume{...}\dir\name"         root "\\?\Volume{...}\"
//   "\\.\C:\dir\name"                  root "\\.\C:\" (the device namespace)
//   "\\.\UNC\server\share\dir\name"    root "\\.\UNC\server\share\"
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vrim {

// The length of the root at the start of the full path `path` (one of the
// forms above, in WTF-8), its closing separator included when it has one;
// 0 for a path in no such form (relative, or rooted on the current drive).
std::size_t root_length(std::string_view path);

// The full path of `path` as Windows takes it, both in WTF-8. An
// extended-length path ("\\?\...") is one already and is taken as it is,
// since the system does no parsing of it. Any other path is made full with
// GetFullPathNameW, as every Win32 call would parse it: resolved against the
// current directory (and drive), "/" turned into "\", "." and ".." taken
// out, and the dots and spaces that end its last part dropped. Separators
// after the last part are dropped. False with `error` set when the system
// cannot make one.
bool full_path(std::string_view path, std::string& full, DWORD& error);

// The extended-length form of the full path `path` (WTF-8), in UTF-16 for a
// Win32 call: it reaches the file system as it is, past MAX_PATH and
// without a second parse. "C:\x" becomes "\\?\C:\x", "\\server\share\x"
// becomes "\\?\UNC\server\share\x", "\\.\x" becomes "\\?\x", and "\\?\x"
// stays. A path in none of these forms (which only a caller that did not
// make it full hands over) is left as it is.
std::wstring extended_length_path(std::string_view path);

}  // namespace vrim
