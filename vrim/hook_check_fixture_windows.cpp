// The Windows side of hook_check's test fixture: C runtime descriptors over
// Win32 files and anonymous pipes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>

#include "hook_check_fixture.h"

namespace vrim::test_io {

// Binary mode hands over the bytes as stored; text mode would turn "\r\n" into "\n" and take
// Ctrl-Z for the end of the input.
UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY));
}

// Binary here too, or each "\n" written would land in the file as "\r\n".
UniqueFd open_for_writing(const std::filesystem::path& path) {
  return UniqueFd(
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
}

long long read_position(int fd) { return ::_lseeki64(fd, 0, SEEK_CUR); }

UniqueFd write_end_nobody_reads() {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return UniqueFd();
  ::CloseHandle(read_end);
  // The descriptor takes over the handle, so closing the descriptor closes the pipe's write end
  // too.
  return UniqueFd(::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0));
}

FullPipe full_pipe(bool non_blocking) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 4096)) return {};
  // Filled without blocking, then left in the mode asked for.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ::SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr);
  const std::string filler(4096, 'x');
  // `written` starts at 1 only to enter the loop. With PIPE_NOWAIT, a write to a full pipe
  // succeeds with 0 bytes written, which ends it.
  for (DWORD written = 1; written > 0;) {
    if (!::WriteFile(write_end, filler.data(), static_cast<DWORD>(filler.size()), &written,
                     nullptr)) {
      break;
    }
  }
  mode = PIPE_READMODE_BYTE | (non_blocking ? PIPE_NOWAIT : PIPE_WAIT);
  ::SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr);
  // The read end is returned as well: were it closed, writes would fail as broken instead of
  // finding the pipe full.
  return {UniqueFd(::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0)),
          UniqueFd(::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY))};
}

// A handle whose pipe state cannot be queried counts as blocking.
bool is_non_blocking(int fd) {
  DWORD state = 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return ::GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
         (state & PIPE_NOWAIT) != 0;
}

}  // namespace vrim::test_io
