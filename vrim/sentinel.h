// The sentinel file: the record of the version for which the primer was shown.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vrim {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// The sentinel's content for `version`: {"version":"<version>"}, no white
// space, no line end.
std::string sentinel_content(std::string_view version);

// Whether `content` records `version`: it parses as a JSON object whose
// `version` member is that exact string. Anything else means "not recorded".
bool records_version(std::string_view content, std::string_view version);

// The result of looking at the sentinel in a plugin home.
struct SentinelState {
  enum class Kind {
    kMissing,     // nothing readable records a version: no file, or a symbolic link
    kPresent,     // a regular file was read; `content` holds it
    kOversized,   // a regular file far larger than any sentinel; not read
    kUnreadable,  // the path cannot be read (a directory, no permission, ...)
  };
  Kind kind = Kind::kMissing;
  std::string content;
  std::string error;  // why, for kUnreadable
};

SentinelState read_sentinel(const std::filesystem::path& home);

// Replaces the sentinel in `home` atomically with the record of `version`:
// a private temporary file in the same directory is written, flushed and
// renamed over the sentinel, so a reader sees the old state or the new one,
// never a partial file; a symbolic link at the sentinel's path is replaced,
// not followed. Returns an empty string on success, else what went wrong.
std::string record_sentinel(const std::filesystem::path& home, std::string_view version);

// Removes the temporary sentinels that calls killed before their rename left
// in `home`. Call it only under the home's lock: every call that writes a
// temporary sentinel holds that lock until it has renamed or removed it, so
// any temporary sentinel found then belongs to a dead call. Failures are
// ignored; a leftover file is clutter, not a fault.
void remove_stale_temporaries(const std::filesystem::path& home);

}  // namespace vrim
