// The sentinel file in a plugin home, as the suite reads and writes it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checks.h"

namespace harness {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// A sentinel file's whole content, or none. A value type of its own (not a
// std::optional subclass, whose inherited mixed comparisons would make two
// absent readings compare unequal).
class SentinelText {
 public:
  SentinelText() = default;
  SentinelText(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design

  bool is_none() const { return !text_.has_value(); }
  bool has_value() const { return text_.has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return &*text_; }
  operator std::optional<std::string>() const { return text_; }  // NOLINT: implicit by design
  bool operator==(const SentinelText&) const = default;

 private:
  std::optional<std::string> text_;
};

// The most read_sentinel_file reads: a sentinel is some twenty bytes, and a
// device that never ends (/dev/zero) must not fill the suite's memory.
inline constexpr std::size_t SENTINEL_READ_LIMIT = std::size_t{64} << 20;

// The content of the sentinel in `home`, unparsed: whatever can be read at
// its path without blocking, up to SENTINEL_READ_LIMIT bytes. A link is
// followed: one to /dev/null reads as an empty text, as does a FIFO that
// holds nothing. None when there is nothing to read: nothing at the path (a
// dangling link among it), a directory, a failure to open or read, or
// content that is not valid UTF-8. Never ends a test.
SentinelText read_sentinel_file(const std::filesystem::path& home);

// Writes {"version":"<version>"} (no white space, no line end) to the
// sentinel in `home`, creating it or replacing its whole content. A failure
// ends the test with the generic error-result report and the system's reason,
// reported at `where` (by default the caller's line).
void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where = SourcePosition::here());

}  // namespace harness
