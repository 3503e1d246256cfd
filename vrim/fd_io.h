// Reads and writes on file descriptors: EINTR is retried, a non-blocking
// descriptor is waited for with poll, and no large buffer goes on the stack.
// These return an errno value (0 for success), [[nodiscard]] like the Error
// of the steps built on them, which turn it into their one line.
// On Windows (fd_io_windows.cpp) the descriptors are the C runtime's, read and
// written through their handles; errors are given as the errno values that
// say the same, so that a failed stream is described alike everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace vrim {

// Bytes read per call: as much as a pipe holds by default, so a large
// payload costs one read per pipe-full, as for any program that reads it.
inline constexpr std::size_t READ_CHUNK_SIZE = 64 * 1024;

// Reads `fd` to its end, handing each chunk to `sink` (a chunk lives until
// the next call). Not reentrant: the chunks share one static buffer, so
// `sink` must not read another descriptor this way. When the descriptor is non-blocking and empty,
// waits for more with poll, as a blocking read would. Returns 0, or the errno of the failed read.
[[nodiscard]] int read_chunks(int fd, const std::function<void(std::string_view)>& sink);

// Reads `fd` to its end and drops what it reads: a host that writes a large
// payload must not find its pipe closed (EPIPE) because the answer came
// early. Returns 0, or the errno of the failed read.
[[nodiscard]] int drain(int fd);

// Writes all of `bytes` to `fd`, never waiting past `deadline`: before each
// write of at most PIPE_BUF bytes it polls for room, so a blocking pipe that
// nobody reads cannot hold the call (a pipe that polls writable takes
// PIPE_BUF bytes without blocking). Windows cannot poll a pipe for room, so
// there the write runs on a helper thread that is waited for until the
// deadline. The descriptor's flags are left alone; they belong to the host
// too. Returns 0, ETIMEDOUT at the deadline, or the errno of the failed
// write.
[[nodiscard]] int write_all_before(int fd, std::string_view bytes,
                                   std::chrono::steady_clock::time_point deadline);

// Writes all of `bytes` to `fd` (a file of the tool's own); returns 0, or the
// errno of the failed write.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

}  // namespace vrim
