// The process's standard streams as a hook call uses them. One
// implementation per platform (standard_streams_posix.cpp,
// standard_streams_windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace vrim {

// The call's standard streams; -1 for one that was closed when it started.
struct HookStreams {
  int input = -1;
  int output = -1;
};

inline constexpr int STANDARD_ERROR = 2;

// Readies the standard streams for answering a hook call and returns the
// ones hook_check reads and writes; a stream that was closed when the
// process started is -1 there, so that using it fails as the closed stream
// would have. Its number is taken by a null device, so that no file the call
// opens later (the lock, a temporary sentinel) can take it and receive what
// is meant for the stream. Bytes pass unchanged both ways: an envelope line
// ends in "\n" on every platform.
HookStreams prepare_standard_streams();

// Makes the C library's standard output and error pass bytes unchanged, for
// what the tool prints with it outside a hook call (its usage, its version,
// a wrong command): a line ends in "\n" on every platform, where the
// Windows C runtime would write "\r\n".
void write_bytes_unchanged();

// The tool's text (environment.h: bytes on POSIX, WTF-8 on Windows) as it
// is written to a standard stream: as it is on POSIX; on Windows as UTF-8,
// each unpaired surrogate written "\udXXX", which UTF-8 cannot hold.
std::string printable_text(std::string_view text);

}  // namespace vrim
