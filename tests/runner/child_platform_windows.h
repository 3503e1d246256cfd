// The Windows side of the child runner, shared by the runner's core
// (child_platform_windows.cpp), its extras (child_extras_windows.cpp) and
// the tool's in-process test fixture: a handle type, and how a child's
// streams are made.
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>

#include "child_platform.h"

namespace runner::platform {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The child's standard streams as the start makes them: the inheritable
// handles the child gets as its standard input, output and error (one not
// valid: that stream closed), and this process's ends of them.
struct SystemStreams {
  Handle child[3];
  Handle own[STREAM_COUNT];
  StreamUse* use = nullptr;
};

// A pipe between this process and a child: this process's end a named pipe
// opened for overlapped I/O, the child's end an ordinary inheritable handle
// (a child may not know overlapped I/O). Throws std::system_error.
struct Pipe {
  Handle own;
  Handle child;
};
Pipe make_pipe(bool child_reads, DWORD buffer_size = 0);

// The pipe buffer of a stream that is filled before the child starts:
// small, so that filling it is quick.
inline constexpr DWORD FILLED_PIPE_SIZE = 4096;

// Fills the pipe behind the child's writing end until a write would wait,
// then lets it wait again, as a host's pipe does; the bytes written.
std::size_t fill_pipe(HANDLE child_end);

}  // namespace runner::platform
