// The sentinel file in a plugin home, as the suite reads and writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harness {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// A sentinel file's whole content, or none.
class SentinelText : public std::optional<std::string> {
 public:
  using std::optional<std::string>::optional;
  bool is_none() const { return !has_value(); }
};

// The whole content of the sentinel in `home`, unparsed, or none when there
// is nothing to read: no file, a directory, a file that cannot be opened or
// read, or content that is not valid UTF-8. Never ends a test.
SentinelText read_sentinel_file(const std::filesystem::path& home);

// Writes {"version":"<version>"} (no white space, no line end) to the
// sentinel in `home`, creating it or replacing its whole content. A failure
// ends the test with the generic error-result report and the system's reason.
void write_sentinel_file(const std::filesystem::path& home, std::string_view version);

}  // namespace harness
