// The C runtime's descriptors on Windows, read and written through their
// Win32 handles: ReadFile and WriteFile, whatever mode the runtime keeps.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fd_io.h"
#include "windows_text.h"

namespace vrim {
namespace {

HANDLE handle_of(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  const intptr_t handle = ::_get_osfhandle(fd);
  return handle == -1 || handle == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// Writes all of `bytes` to `handle`; returns ERROR_SUCCESS or the error.
DWORD write_handle(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(handle, bytes.data(), size, &written, nullptr)) return ::GetLastError();
    // A PIPE_NOWAIT pipe that is full takes nothing and says so at once:
    // wait a moment, as a blocking write would, instead of spinning.
    if (written == 0) ::Sleep(1);
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// One write handed to a helper thread. It is owned by whoever is last: the
// caller when the write ends in time, else the thread, which may stay
// blocked until the process exits.
struct PendingWrite {
  HANDLE handle;
  std::string bytes;
  DWORD error = ERROR_SUCCESS;
};

DWORD WINAPI write_pending(void* argument) {
  auto* pending = static_cast<PendingWrite*>(argument);
  pending->error = write_handle(pending->handle, pending->bytes);
  return 0;
}

}  // namespace

int read_chunks(int fd, const std::function<void(std::string_view)>& sink) {
  // Static, as on POSIX: not on the stack, not grown on the heap.
  static char buffer[READ_CHUNK_SIZE];
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  // A pipe's writer may write nothing and go on; only a closed pipe ends it.
  const bool pipe = ::GetFileType(handle) == FILE_TYPE_PIPE;
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(handle, buffer, static_cast<DWORD>(READ_CHUNK_SIZE), &n, nullptr)) {
      if (n > 0) {
        sink(std::string_view(buffer, n));
        continue;
      }
      if (pipe) continue;
      return 0;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer closed it
    if (error == ERROR_NO_DATA) {  // a PIPE_NOWAIT pipe that is empty: wait, as a read would
      ::Sleep(1);
      continue;
    }
    if (error == ERROR_OPERATION_ABORTED) continue;
    return errno_from_windows(error);
  }
}

int drain(int fd) {
  return read_chunks(fd, [](std::string_view) {});
}

// Windows has no poll for a pipe's room, and WriteFile on a pipe that nobody
// reads blocks. So the write runs on a helper thread and the caller waits
// for it until `deadline`. At the deadline the write is cancelled; if it
// cannot be, the thread is left blocked with its own copy of the bytes, and
// the process, whose call has failed, exits soon and ends it.
int write_all_before(int fd, std::string_view bytes,
                     std::chrono::steady_clock::time_point deadline) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  if (bytes.empty()) return 0;
  if (::GetFileType(handle) == FILE_TYPE_DISK) {  // a file never waits on a reader
    const DWORD error = write_handle(handle, bytes);
    return error == ERROR_SUCCESS ? 0 : errno_from_windows(error);
  }
  auto* pending = new PendingWrite{handle, std::string(bytes)};
  const HANDLE thread = ::CreateThread(nullptr, 64 * 1024, write_pending, pending, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = ::GetLastError();
    delete pending;
    return errno_from_windows(error);
  }
  DWORD timeout_ms = INFINITE;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeout_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
  }
  if (::WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) {
    ::CancelSynchronousIo(thread);
    if (::WaitForSingleObject(thread, 100) != WAIT_OBJECT_0) {
      ::CloseHandle(thread);  // the thread keeps `pending`; see above
      return ETIMEDOUT;
    }
    ::CloseHandle(thread);
    const DWORD error = pending->error;
    delete pending;
    if (error == ERROR_SUCCESS) return 0;  // it ended just past the deadline, in full
    return error == ERROR_OPERATION_ABORTED ? ETIMEDOUT : errno_from_windows(error);
  }
  ::CloseHandle(thread);
  const DWORD error = pending->error;
  delete pending;
  return error == ERROR_SUCCESS ? 0 : errno_from_windows(error);
}

int write_all(int fd, std::string_view bytes) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  const DWORD error = write_handle(handle, bytes);
  return error == ERROR_SUCCESS ? 0 : errno_from_windows(error);
}

}  // namespace vrim
