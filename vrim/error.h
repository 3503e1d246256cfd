// The one way a step of the tool reports failure.
#pragma once

#include <string>
#include <utility>

namespace vrim {

// The result of a step that can fail: empty on success, else one line
// "<what failed>: <why>". Marked [[nodiscard]] so that a caller cannot drop
// a failure by accident.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // True when the step failed.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace vrim
