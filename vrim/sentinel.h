// The sentinel file: the record of the version for which the primer was shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "file_system.h"

namespace vrim {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// A temporary sentinel is named this prefix and six more characters.
inline constexpr std::string_view TEMPORARY_SENTINEL_PREFIX = "last-seen-version.json.tmp-";
inline constexpr std::size_t TEMPORARY_SENTINEL_SUFFIX_LENGTH = 6;

// A sentinel is a few dozen bytes; a larger file is not read, and records
// nothing.
inline constexpr std::size_t MAX_SENTINEL_SIZE = 64 * 1024;

// The sentinel's content for `version`: {"version":"<version>"}, no white
// space, no line end.
std::string sentinel_content(std::string_view version);

// Whether `content` records `version`: it is one JSON object whose `version`
// member is that exact string (of duplicates, the last). Anything else means
// "not recorded".
bool records_version(std::string_view content, std::string_view version);

// Whether the sentinel in `home` records `version`. Nothing there, a
// symbolic link (never followed), a file larger than MAX_SENTINEL_SIZE or
// one that does not read as a record: not recorded, and the next record
// replaces it. Fails when the path cannot be read (a directory, no
// permission, an I/O error): a primer shown then could not be recorded
// either. Reads in constant memory, without the heap.
[[nodiscard]] Error sentinel_records(const std::string& home, std::string_view version,
                                     bool& recorded);

// A record of the version written to a private temporary file beside the
// sentinel and flushed, but not yet in place. Recording is split in two so
// that the primer is shown between the halves: a record that cannot even be
// prepared (full disk, read-only home, a name too long, a file-size limit,
// and on Windows an old sentinel that cannot be replaced: held open by
// another program without delete sharing, or read-only) means the primer is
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
  // flushes and closes the temporary sentinel for `version` in `home`, then
  // makes sure that it can replace the sentinel (sys::hold_for_replace),
  // waiting a moment for a file another process holds.
  [[nodiscard]] static Error prepare(const std::string& home, std::string_view version,
                                     PreparedRecord& record);

  // Renames the temporary file over the sentinel (a symbolic link there is
  // replaced, never followed) and flushes the home directory, so that the
  // record survives a crash of the machine. A reader sees the old sentinel
  // or the new one, never a partial file. A sentinel that another process
  // holds open (Windows refuses to replace it meanwhile) is waited for a
  // moment.
  [[nodiscard]] Error commit();

  // Whether commit() put the record in place (its directory flush may still
  // have failed).
  bool renamed() const { return temporary_.empty() && !home_.empty(); }

 private:
  std::string home_;
  std::string temporary_;  // empty when there is nothing to remove
  sys::ReplaceHold hold_;  // what the rename needs, kept open until it is done
};

// Removes the temporary sentinels that calls killed before their rename left
// in `home`. Call it only under the home's lock: every call that writes a
// temporary sentinel holds that lock until it has renamed or removed it, so
// any temporary sentinel found then belongs to a dead call. Failures are
// ignored; a leftover file is clutter, not a fault.
void remove_stale_temporaries(const std::string& home);

}  // namespace vrim
