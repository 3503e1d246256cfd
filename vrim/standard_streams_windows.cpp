#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "standard_streams.h"
#include "windows_text.h"

namespace vrim {
namespace {

// Whether the C runtime's descriptor `fd` stands for an open handle.
bool is_open(int fd) {
  const intptr_t handle = ::_get_osfhandle(fd);
  return handle != -1 && handle != -2;
}

}  // namespace

HookStreams prepare_standard_streams() {
  // A hook must never wait on a dialog box no one sees.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  HookStreams streams{0, 1};
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open(fd)) {
      // The same bytes as on every platform: no "\r\n" for "\n" on the way
      // out, and a payload read as it was sent.
      ::_setmode(fd, _O_BINARY);
      continue;
    }
    if (fd == 0) streams.input = -1;
    if (fd == 1) streams.output = -1;
    // _open returns the lowest free number, which is `fd` itself.
    const int null_fd = ::_open("NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
    if (null_fd >= 0 && null_fd != fd) ::_close(null_fd);
  }
  return streams;
}

void write_bytes_unchanged() {
  std::fflush(stdout);
  std::fflush(stderr);
  // A stream that was closed when the process started stays as it is.
  for (const int fd : {1, 2}) {
    if (is_open(fd)) ::_setmode(fd, _O_BINARY);
  }
}

std::string printable_text(std::string_view text) { return printable_from_wtf8(text); }

}  // namespace vrim
