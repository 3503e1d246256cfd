// The Windows side of hook_check's test fixture: C runtime descriptors over
// Win32 files and pipes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "hook_check_fixture.h"
#include "runner/child_platform_windows.h"

namespace vrim_tests {
namespace {

// The descriptor takes over the handle without clearing `handle`, so callers must release() it
// afterwards, or two owners would close the same handle.
UniqueFd descriptor_of(platform::Handle& handle, int flags) {
  return UniqueFd(::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags));
}

}  // namespace

UniqueFd open_for_reading(const std::filesystem::path& path) {
  // Binary mode keeps the C runtime from turning CR LF into LF or taking Ctrl-Z as the end.
  return UniqueFd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY));
}

UniqueFd open_for_writing(const std::filesystem::path& path) {
  return UniqueFd(
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
}

long long read_position(int fd) { return ::_lseeki64(fd, 0, SEEK_CUR); }

UniqueFd write_end_nobody_reads() {
  platform::Pipe pipe = platform::make_pipe(false);
  // With the only read end closed, a write to the other end fails instead of waiting.
  pipe.own.reset();
  UniqueFd fd = descriptor_of(pipe.child, 0);
  (void)pipe.child.release();
  return fd;
}

FullPipe full_pipe(bool non_blocking) {
  platform::Pipe pipe = platform::make_pipe(false, platform::FILLED_PIPE_SIZE);
  platform::fill_pipe(pipe.child.get());
  if (non_blocking) {
    // The call sets read mode and wait mode together, so byte mode is restated beside PIPE_NOWAIT.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    ::SetNamedPipeHandleState(pipe.child.get(), &mode, nullptr, nullptr);
  }
  FullPipe full{descriptor_of(pipe.child, 0), descriptor_of(pipe.own, _O_RDONLY)};
  (void)pipe.child.release();
  (void)pipe.own.release();
  return full;
}

// A failed query, as for a handle that is no pipe, also gives false.
bool is_non_blocking(int fd) {
  DWORD state = 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return ::GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
         (state & PIPE_NOWAIT) != 0;
}

}  // namespace vrim_tests
