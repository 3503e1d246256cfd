// The sentinel file: the record of the version for which the primer was shown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace vrim {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// A temporary sentinel is named this prefix and six more characters.
inline constexpr std::string_view TEMPORARY_SENTINEL_PREFIX = "last-seen-version.json.tmp-";
inline constexpr std::size_t TEMPORARY_SENTINEL_SUFFIX_LENGTH = 6;

// A sentinel is a few dozen bytes; a file larger than this is not one.
inline constexpr std::size_t MAX_SENTINEL_SIZE = 64 * 1024;

// The sentinel's content for `version`: {"version":"<version>"}, no white
// space, no line end.
std::string sentinel_content(std::string_view version);

// Whether `content` records `version`: it parses as a JSON object whose
// `version` member is that exact string. Anything else means "not recorded".
bool records_version(std::string_view content, std::string_view version);

// What the sentinel in a plugin home holds.
struct SentinelState {
  enum class Kind {
    kMissing,    // nothing readable records a version: no file, or a symbolic link
    kPresent,    // a regular file was read; `content` holds it
    kOversized,  // a regular file far larger than any sentinel; not read
  };
  Kind kind = Kind::kMissing;
  std::string content;
};

// Looks at the sentinel in `home`. Fails when the path cannot be read (a
// directory, no permission, an I/O error): a primer shown then could not be
// recorded either.
[[nodiscard]] Error read_sentinel(const std::filesystem::path& home, SentinelState& state);

// A record of the version written to a private temporary file beside the
// sentinel and flushed, but not yet in place. Recording is split in two so
// that the primer is shown between the halves: a record that cannot even be
// prepared (full disk, read-only home, a name too long) means the primer is
// not shown at all, and once it is shown only the rename is left to fail.
// Removed on destruction unless committed.
class PreparedRecord {
 public:
  PreparedRecord() = default;
  PreparedRecord(PreparedRecord&& other) noexcept;
  PreparedRecord& operator=(PreparedRecord&& other) noexcept;
  PreparedRecord(const PreparedRecord&) = delete;
  PreparedRecord& operator=(const PreparedRecord&) = delete;
  ~PreparedRecord();

  // Creates (exclusively, owner-only, never through a symbolic link), writes,
  // flushes and closes the temporary sentinel for `version` in `home`.
  [[nodiscard]] static Error prepare(const std::filesystem::path& home, std::string_view version,
                                     PreparedRecord& record);

  // Renames the temporary file over the sentinel (a symbolic link there is
  // replaced, never followed) and flushes the home directory, so that the
  // record survives a crash of the machine. A reader sees the old sentinel
  // or the new one, never a partial file. On Windows the move is
  // MoveFileExW with write-through, a link or junction at the sentinel's
  // path is removed first, and a sentinel that another process holds open
  // is waited for a moment, since Windows refuses to replace it meanwhile.
  Error commit();

  // Whether commit() put the record in place (its directory flush may still
  // have failed).
  bool renamed() const { return temporary_.empty() && !home_.empty(); }
  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  std::filesystem::path home_;
  std::filesystem::path temporary_;  // empty when there is nothing to remove
};

// Prepares and commits at once: the record without a primer in between.
Error record_sentinel(const std::filesystem::path& home, std::string_view version);

// Removes the temporary sentinels that calls killed before their rename left
// in `home`. Call it only under the home's lock: every call that writes a
// temporary sentinel holds that lock until it has renamed or removed it, so
// any temporary sentinel found then belongs to a dead call. Failures are
// ignored; a leftover file is clutter, not a fault.
void remove_stale_temporaries(const std::filesystem::path& home);

}  // namespace vrim
