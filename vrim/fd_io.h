// Reads and writes on descriptors: the standard streams and the tool's own
// files. The loops, retries, deadlines and messages are here (fd_io.cpp),
// once; each platform file holds only the primitives below (fd_io_posix.cpp,
// fd_io_windows.cpp). On Windows the descriptors are the C runtime's, used
// through their Win32 handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "backoff.h"
#include "error.h"

namespace vrim {

// Bytes read per call: as much as a pipe holds by default, so a large
// payload costs one read per pipe-full, as for any program that reads it.
inline constexpr std::size_t READ_CHUNK_SIZE = 64 * 1024;

// A borrowed callable that takes each chunk read: no copy, no allocation.
class ChunkSink {
 public:
  template <typename F>
  ChunkSink(F&& sink)  // NOLINT(google-explicit-constructor): a lambda at the call
      : object_(const_cast<void*>(static_cast<const void*>(&sink))),
        call_([](void* object, std::string_view chunk) {
          (*static_cast<std::remove_reference_t<F>*>(object))(chunk);
        }) {}
  void operator()(std::string_view chunk) const { call_(object_, chunk); }

 private:
  void* object_;
  void (*call_)(void*, std::string_view);
};

// Reads `fd` to its end, handing each chunk to `sink` (a chunk lives until
// the next one). Not reentrant: the chunks share one static buffer, which is
// neither on the stack (the tool runs under a 64 KiB stack limit) nor grown
// on the heap. Waits for more where the descriptor has nothing yet (a
// non-blocking one, or a Windows pipe whose writer wrote nothing), as a
// blocking read would; EINTR is retried. A failure is "<what>: <why>".
[[nodiscard]] Error read_chunks(int fd, std::string_view what, ChunkSink sink);

// Reads `fd` to its end and drops what it reads: a host that writes a large
// payload must not find its pipe closed (EPIPE) because the answer came
// early.
[[nodiscard]] Error drain(int fd, std::string_view what);

// Writes all of `bytes` to `fd`, never waiting past `deadline`, whatever
// `fd` is: a pipe, a terminal, a socket, a FIFO or a file. A write that
// blocks is ended at the deadline (Error::timed_out() tells), so a reader
// that never reads cannot hold the call; the descriptor's flags, shared with
// the host, are left alone. A write that a file-size limit would cut is not
// begun ("File too large"), so no file ever holds part of the bytes. A
// failure is "<what> <path>: <why>" (no path when `path` is empty).
[[nodiscard]] Error write_all(int fd, std::string_view bytes, Clock::time_point deadline,
                              std::string_view what, std::string_view path = {});

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// The primitives, one implementation per platform.
namespace sys {

enum class Io : std::uint8_t {
  DONE,         // `bytes` moved (more than none)
  END,          // the end of the input
  NOT_YET,      // nothing to move now: wait until the descriptor is ready
  INTERRUPTED,  // a signal, or an alarm at the deadline: look at the clock and go on
  TIMED_OUT,    // the deadline passed
  FAILED,       // `error` says why
};

struct IoResult {
  IoResult(Io status_, std::size_t bytes_ = 0, SystemError error_ = {})
      : status(status_), bytes(bytes_), error(error_) {}
  Io status;
  std::size_t bytes;
  SystemError error;
};

// One read of at most `size` bytes.
IoResult read_some(int fd, char* buffer, std::size_t size);

// One write of at most `bytes.size()` bytes. A write that would block past
// `deadline` is ended there (INTERRUPTED or TIMED_OUT).
IoResult write_some(int fd, std::string_view bytes, Clock::time_point deadline);

enum class Wait : std::uint8_t {
  READY,        // ready, or in a state the next read or write reports
  TIMED_OUT,    // the deadline passed
  INTERRUPTED,  // a signal: try again
  UNSUPPORTED,  // this descriptor cannot be waited on: pause instead
  FAILED,       // `error` says why
};

// Waits until `fd` is ready to read (or to write) or `deadline` passes.
Wait wait_ready(int fd, bool for_writing, Clock::time_point deadline, SystemError& error);

// How many more bytes `fd` takes before a file-size limit stops a write;
// nullopt when no such limit applies (not a regular file, or no limit).
std::optional<std::uint64_t> room_before_size_limit(int fd);

// Makes a failed write an error and not a signal that ends the process
// (SIGPIPE for a closed reader, SIGXFSZ for a file-size limit).
void ignore_write_signals();

bool is_terminal(int fd);

}  // namespace sys
}  // namespace vrim
