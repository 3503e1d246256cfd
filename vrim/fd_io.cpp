/*
 * Moves whole streams through single-step primitives that each report a status, by which the two
 * loops here go on, wait or stop. When a descriptor has nothing to give or take, both loops call
 * wait_until_ready(), which waits or pauses and then lets them try again. Reading has no deadline
 * and runs to the end of the input; writing carries one deadline through its attempts and waits,
 * and giving up there is reported as ETIMEDOUT, which Error::timed_out() recognises.
 */
#include "fd_io.h"

#include <cerrno>
#include <string>

namespace vrim {
namespace {

using namespace std::chrono_literals;

// Pauses where a descriptor cannot be waited on: short at first, since a
// writer or reader usually comes soon, and never long, since the host waits.
constexpr std::chrono::microseconds FIRST_PAUSE = 200us;
constexpr std::chrono::microseconds LONGEST_PAUSE = 20ms;

Error timed_out(std::string_view what, std::string_view path) {
  return Error::system(what, path, SystemError::from_errno(ETIMEDOUT));
}

// Waits until `fd` is ready, or pauses where it cannot be waited on.
Error wait_until_ready(int fd, bool for_writing, Clock::time_point deadline, Backoff& backoff,
                       std::string_view what, std::string_view path) {
  SystemError error;
  switch (sys::wait_ready(fd, for_writing, deadline, error)) {
    // No error means only that the caller may try again, so a wait cut short costs one more
    // attempt.
    case sys::Wait::READY:
    case sys::Wait::INTERRUPTED:
      return {};
    case sys::Wait::UNSUPPORTED:
      return backoff.pause() ? Error() : timed_out(what, path);
    case sys::Wait::TIMED_OUT:
      return timed_out(what, path);
    case sys::Wait::FAILED:
      break;
  }
  return Error::system(what, path, error);
}

}  // namespace

Error read_chunks(int fd, std::string_view what, ChunkSink sink) {
  static char buffer[READ_CHUNK_SIZE];
  Backoff backoff(NO_DEADLINE, FIRST_PAUSE, LONGEST_PAUSE);
  for (;;) {
    const sys::IoResult read = sys::read_some(fd, buffer, sizeof buffer);
    switch (read.status) {
      case sys::Io::DONE:
        sink(std::string_view(buffer, read.bytes));
        backoff.reset();
        break;
      case sys::Io::END:
        return {};
      case sys::Io::INTERRUPTED:
        break;
      case sys::Io::NOT_YET:
      case sys::Io::TIMED_OUT:
        if (Error error = wait_until_ready(fd, false, NO_DEADLINE, backoff, what, {})) {
          return error;
        }
        break;
      case sys::Io::FAILED:
        return Error::system(what, {}, read.error);
    }
  }
}

Error drain(int fd, std::string_view what) {
  return read_chunks(fd, what, [](std::string_view) {});
}

Error write_all(int fd, std::string_view bytes, Clock::time_point deadline, std::string_view what,
                std::string_view path) {
  sys::ignore_write_signals();
  // Checked once, before the first byte: with room for 100 bytes, 101 fail with EFBIG and 100 go
  // ahead.
  if (const std::optional<std::uint64_t> room = sys::room_before_size_limit(fd);
      room && *room < bytes.size()) {
    return Error::system(what, path, SystemError::from_errno(EFBIG));
  }
  Backoff backoff(deadline, FIRST_PAUSE, LONGEST_PAUSE);
  while (!bytes.empty()) {
    const sys::IoResult written = sys::write_some(fd, bytes, deadline);
    switch (written.status) {
      case sys::Io::DONE:
        // A write may take only a part: when 4 of 10 bytes went, the next turn offers the last 6.
        bytes.remove_prefix(written.bytes);
        backoff.reset();
        break;
      case sys::Io::INTERRUPTED:
        // An interrupted write goes back to the loop without a wait, so this look at the clock is
        // what stops repeated interruptions from carrying it past the deadline.
        if (Clock::now() >= deadline) return timed_out(what, path);
        break;
      case sys::Io::NOT_YET:
      case sys::Io::END:  // took nothing: as if it were full
        if (Error error = wait_until_ready(fd, true, deadline, backoff, what, path)) return error;
        break;
      case sys::Io::TIMED_OUT:
        return timed_out(what, path);
      case sys::Io::FAILED:
        return Error::system(what, path, written.error);
    }
  }
  return {};
}

bool is_terminal(int fd) { return sys::is_terminal(fd); }

}  // namespace vrim
