// The Windows primitives of fd_io.h: the C runtime's descriptors, read and
// written through their Win32 handles (ReadFile and WriteFile, whatever mode
// the runtime keeps). Errors of a stream are given as the errno values that
// say the same, so that a failed stream reads alike on every platform.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fd_io.h"
#include "windows_text.h"

namespace vrim::sys {
namespace {

IoResult failed(DWORD error) {
  return {Io::FAILED, 0, SystemError::from_errno(errno_from_windows(error))};
}

// Whether writing to `handle` may block: a pipe in blocking mode, a console
// or another character device. A file never waits on a reader, and a
// PIPE_NOWAIT pipe says at once that it is full.
bool may_block(HANDLE handle) {
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_DISK) return false;
  DWORD state = 0;
  if (type == FILE_TYPE_PIPE &&
      ::GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0)) {
    return (state & PIPE_NOWAIT) == 0;
  }
  return true;
}

IoResult write_once(HANDLE handle, std::string_view bytes) {
  DWORD written = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
  if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) return failed(::GetLastError());
  return written > 0 ? IoResult{Io::DONE, written} : IoResult{Io::NOT_YET};
}

// One write handed to a helper thread, since Windows cannot poll a pipe for
// room nor interrupt a blocked write reliably. It is owned by whoever is
// last: the caller when the write ends in time, else the thread, which may
// stay blocked until the process exits.
struct PendingWrite {
  HANDLE handle;
  std::string bytes;
  IoResult result{Io::FAILED};
};

DWORD WINAPI write_pending(void* argument) {
  auto* pending = static_cast<PendingWrite*>(argument);
  pending->result = write_once(pending->handle, pending->bytes);
  return 0;
}

// Waits for the helper thread until `deadline`. At the deadline the write is
// cancelled; if it cannot be, the thread is left blocked with its own copy
// of the bytes, and the process, whose call has failed, exits soon and ends
// it.
IoResult write_on_thread(HANDLE handle, std::string_view bytes, Clock::time_point deadline) {
  auto* pending = new PendingWrite{handle, std::string(bytes)};
  const HANDLE thread = ::CreateThread(nullptr, 64 * 1024, write_pending, pending, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = ::GetLastError();
    delete pending;
    return failed(error);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const auto timeout_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
  if (::WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) {
    ::CancelSynchronousIo(thread);
    if (::WaitForSingleObject(thread, 100) != WAIT_OBJECT_0) {
      ::CloseHandle(thread);  // the thread keeps `pending`; see above
      return {Io::TIMED_OUT};
    }
  }
  ::CloseHandle(thread);
  IoResult result = pending->result;
  delete pending;
  // A write cancelled at the deadline; one that ended just past it counts.
  if (result.status == Io::FAILED && result.error.is_errno(EINTR)) return {Io::TIMED_OUT};
  return result;
}

}  // namespace

IoResult read_some(int fd, char* buffer, std::size_t size) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
  DWORD n = 0;
  if (::ReadFile(handle, buffer, static_cast<DWORD>(size), &n, nullptr)) {
    if (n > 0) return {Io::DONE, n};
    // Nothing read: the end of a file; on a pipe, the end or a writer's
    // write of no bytes. Only a broken pipe is the end there: a pipe whose
    // writer is still there is waited on, never spun on. A pipe that cannot
    // be asked (not a named pipe) ends here, as a file does.
    if (::GetFileType(handle) != FILE_TYPE_PIPE) return {Io::END};
    DWORD available = 0;
    if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return {Io::END};
    return available > 0 ? IoResult{Io::INTERRUPTED} : IoResult{Io::NOT_YET};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {Io::END};
  if (error == ERROR_NO_DATA) return {Io::NOT_YET};  // an empty PIPE_NOWAIT pipe
  if (error == ERROR_OPERATION_ABORTED) return {Io::INTERRUPTED};
  return failed(error);
}

IoResult write_some(int fd, std::string_view bytes, Clock::time_point deadline) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
  if (deadline == NO_DEADLINE || !may_block(handle)) return write_once(handle, bytes);
  return write_on_thread(handle, bytes, deadline);
}

Wait wait_ready(int, bool, Clock::time_point, SystemError&) { return Wait::UNSUPPORTED; }

std::optional<std::uint64_t> room_before_size_limit(int) { return {}; }

void ignore_write_signals() {}

bool is_terminal(int fd) { return ::_isatty(fd) != 0; }

}  // namespace vrim::sys
