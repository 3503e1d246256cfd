// The sentinel file in a plugin home, as the suite reads and writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "checks.h"

namespace harness {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// The most read_sentinel_file reads: a sentinel is some twenty bytes, and a
// device that never ends (/dev/zero) must not fill the suite's memory.
inline constexpr std::size_t SENTINEL_READ_LIMIT = std::size_t{64} << 20;

// A sentinel file's content, or none. A value type of its own (not a
// std::optional subclass, whose inherited mixed comparisons would make two
// absent readings compare unequal).
class SentinelText {
 public:
  SentinelText() = default;
  SentinelText(std::string text)  // NOLINT: implicit by design
      : text_(std::move(text)), size_(text_->size()) {}
  // The first bytes of a file that holds `size` bytes in all.
  SentinelText(std::string text, std::uint64_t size) : text_(std::move(text)), size_(size) {}

  bool is_none() const { return !text_.has_value(); }
  bool has_value() const { return text_.has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return &*text_; }
  operator std::optional<std::string>() const { return text_; }  // NOLINT: implicit by design
  // Readings are equal when both are absent, or when both hold the same
  // text of files of the same size.
  bool operator==(const SentinelText&) const = default;

  // How many bytes the file holds: more than the text where it was cut at
  // SENTINEL_READ_LIMIT (for a regular file its whole size; for anything
  // else, the bytes read).
  std::uint64_t size() const { return size_; }

  // The text as a failure message inserts it: whole, or cut for the
  // message with a note of every byte of the file left out.
  std::string for_message() const;
  // The diagnostic form: Some("<text>") with the text quoted and escaped as
  // debug_quote does (the note counting every byte of the file left out),
  // or None.
  std::string debug() const;

 private:
  std::optional<std::string> text_;
  std::uint64_t size_ = 0;
};

// The generic report of a failed equality of two readings, each in its
// diagnostic form without the Some( ) around it.
std::string equality_report(std::string_view message, const SentinelText& left,
                            const SentinelText& right);

// The present reading itself (for the checks that compare whole readings),
// or the end of the test with the generic report for an absent value.
inline SentinelText take(const SentinelText& reading, const char* file, int line) {
  if (reading.is_none()) fail(std::string(ABSENT_VALUE_MESSAGE), file, line);
  return reading;
}

// The content of the sentinel in `home`, unparsed: whatever can be read at
// its path without blocking, up to SENTINEL_READ_LIMIT bytes. A link is
// followed: one to /dev/null reads as an empty text, as does a FIFO that
// holds nothing. Content cut at the limit loses a character that the cut
// splits, and keeps the size of the whole file. None when there is nothing
// to read: nothing at the path (a dangling link among it), a directory, a
// failure to open or read, or content that is not valid UTF-8. Never ends a
// test.
SentinelText read_sentinel_file(const std::filesystem::path& home);

// What is at the sentinel's path as bytes, valid UTF-8 or not: read as
// read_sentinel_file reads, not cut back to a whole character; none when
// nothing can be read there. For telling whether the file changed.
std::optional<std::string> read_sentinel_bytes(const std::filesystem::path& home);

// Writes {"version":"<version>"} (no white space, no line end) to the
// sentinel in `home`, creating it or replacing its whole content. A failure
// ends the test with the generic error-result report and the system's reason,
// reported at `where` (by default the caller's line).
void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where = SourcePosition::here());

}  // namespace harness
