// The one way a step of the tool reports failure, and the one way to make
// such a report from what a system call said.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vrim {

// What a failed system call said: an errno value (POSIX, and the C runtime
// on Windows), or a Win32 error code. Default-constructed: nothing failed.
class SystemError {
 public:
  constexpr SystemError() = default;
  static constexpr SystemError from_errno(int code) { return {Source::ERRNO, code}; }
  static constexpr SystemError from_windows(unsigned long code) {
    return {Source::WINDOWS, static_cast<long>(code)};
  }

  explicit operator bool() const { return source_ != Source::NONE; }
  bool is_errno(int code) const { return source_ == Source::ERRNO && code_ == code; }
  // The system's words for it: strerror, or the Win32 message on Windows.
  std::string text() const;

 private:
  enum class Source : unsigned char { NONE, ERRNO, WINDOWS };
  constexpr SystemError(Source source, long code) : source_(source), code_(code) {}

  Source source_ = Source::NONE;
  long code_ = 0;
};

// The result of a step that can fail: empty on success, else one line
// "<what failed>: <why>", and the system's report it came from, if any.
// Marked [[nodiscard]] so that a caller cannot drop a failure by accident.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, SystemError cause = {})
      : message_(std::move(message)), cause_(cause) {}

  // "<what> <path>: <why>", or "<what>: <why>" when `path` is empty.
  static Error system(std::string_view what, std::string_view path, SystemError why);

  // True when the step failed.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  SystemError cause() const { return cause_; }
  // Whether the step gave up at its deadline.
  bool timed_out() const;

 private:
  std::string message_;
  SystemError cause_;
};

}  // namespace vrim
