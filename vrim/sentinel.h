// The sentinel file: the record of the version for which the primer was shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_system.h"

namespace vrim {

inline constexpr std::string_view SENTINEL_FILE_NAME = "last-seen-version.json";

// The versions whose primer was shown in the home, one JSON string a line,
// the latest last, at most MAX_SHOWN_VERSIONS of them. Homes are shared by
// plugin versions (an old host session after an upgrade, a project that
// pins another version, a rollback), and the sentinel holds one version
// only: kept apart from it, this list survives an older tool that knows
// nothing of it and rewrites the sentinel in its own form.
inline constexpr std::string_view SHOWN_VERSIONS_FILE_NAME = "shown-versions.jsonl";
inline constexpr std::size_t MAX_SHOWN_VERSIONS = 32;

// A temporary file of a record is named the file's name, ".tmp-" and six
// letters or digits.
inline constexpr std::string_view TEMPORARY_SENTINEL_PREFIX = "last-seen-version.json.tmp-";
inline constexpr std::size_t TEMPORARY_SENTINEL_SUFFIX_LENGTH = 6;

// A sentinel is a few dozen bytes; a larger file is not read, and records
// nothing.
inline constexpr std::size_t MAX_SENTINEL_SIZE = 64 * 1024;

// The longest version recorded: a package version is a few dozen bytes, and
// the sentinel reader refuses files far smaller than what this allows.
inline constexpr std::size_t MAX_VERSION_LENGTH = 256;

// Whether `version` can be recorded so that the record compares equal to it
// on the next call: well-formed UTF-8 (on Windows: no unpaired surrogate,
// which the UTF-8 of the record and the envelope cannot hold), at most
// MAX_VERSION_LENGTH bytes, and read back unchanged from its own sentinel.
// A version that fails this would show the primer on every call, or be
// recorded as another.
[[nodiscard]] Error check_recordable_version(std::string_view version);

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

// The version the sentinel in `home` records, when it holds a record of one
// that could have been recorded (at most MAX_VERSION_LENGTH bytes of
// well-formed text); absent otherwise. Fails as sentinel_records does.
[[nodiscard]] Error recorded_version(const std::string& home, std::optional<std::string>& version);

// The versions whose primer `home` has shown, from its list, each as the
// JSON string it was written as; none when the list is missing, a symbolic
// link or larger than MAX_SENTINEL_SIZE (the next record replaces it).
// Fails, as the sentinel's read does, when what is there cannot be read:
// a list that was there and is not read could show a primer again.
[[nodiscard]] Error shown_versions(const std::string& home, std::vector<std::string>& shown);

// Whether `shown` (from shown_versions) holds `version`.
bool lists_version(const std::vector<std::string>& shown, std::string_view version);

// The list's content once the primer for `version` was shown: `shown`, then
// `recorded` (what the sentinel recorded before, shown too, if it is not
// listed yet) and `version` at the end, each once, the oldest dropped
// beyond MAX_SHOWN_VERSIONS.
std::string shown_versions_content(const std::vector<std::string>& shown,
                                   const std::optional<std::string>& recorded,
                                   std::string_view version);

// A record written to a private temporary file beside the file it is to
// replace and flushed, but not yet in place. Recording is split in two so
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

  // A file that records: its name in the home, and what messages call it.
  struct File {
    std::string_view name;
    std::string_view noun;
  };
  static constexpr File SENTINEL{SENTINEL_FILE_NAME, "sentinel"};
  static constexpr File SHOWN_VERSIONS{SHOWN_VERSIONS_FILE_NAME, "list of shown versions"};

  // Creates (exclusively, owner-only, never through a symbolic link), writes,
  // flushes and closes a temporary file holding `content` beside `file` in
  // `home`, then makes sure that it can replace `file`
  // (sys::hold_for_replace), waiting a moment for a file another process
  // holds.
  [[nodiscard]] static Error prepare(const std::string& home, const File& file,
                                     std::string_view content, PreparedRecord& record);
  // The same for the sentinel's record of `version`.
  [[nodiscard]] static Error prepare(const std::string& home, std::string_view version,
                                     PreparedRecord& record);

  // Renames the temporary file over its file (a symbolic link there is
  // replaced, never followed) and flushes the home directory, so that the
  // record survives a crash of the machine. A reader sees the old file or
  // the new one, never a partial file. A file that another process holds
  // open (Windows refuses to replace it meanwhile) is waited for a moment.
  [[nodiscard]] Error commit();

  // Whether commit() put the record in place (its directory flush may still
  // have failed).
  bool renamed() const { return temporary_.empty() && !home_.empty(); }

 private:
  std::string home_;
  std::string_view noun_;  // what messages call the file
  std::string target_;     // the file it is to replace
  std::string temporary_;  // empty when there is nothing to remove
  sys::ReplaceHold hold_;  // what the rename needs, kept open until it is done
};

// The record of a primer shown for a version: the sentinel and the list of
// shown versions, both prepared before the primer is shown and put in place
// after it, the sentinel first: it is the record, the list what keeps it
// when another version's call rewrites the sentinel.
class PrimerRecord {
 public:
  // Prepares both; `shown` and `recorded` are what the home held (read under
  // its lock, as the decision was).
  [[nodiscard]] static Error prepare(const std::string& home, std::string_view version,
                                     const std::vector<std::string>& shown,
                                     const std::optional<std::string>& recorded,
                                     PrimerRecord& record);
  // Puts the sentinel in place, then the list. The list goes in place even
  // when the sentinel could not: a sentinel that rename cannot replace (a
  // file mounted over it, an immutable file) would otherwise be due again
  // on every call, and the list keeps the version on record instead. The
  // error of that case says so.
  [[nodiscard]] Error commit();
  // Whether the version is on record now: the sentinel or the list was put
  // in place (a directory flush may still have failed).
  bool on_record() const { return sentinel_.renamed() || list_.renamed(); }

 private:
  PreparedRecord sentinel_;
  PreparedRecord list_;
};

// A day: where the home cannot be locked, a temporary file not written for
// that long is taken for a dead call's. A live call renames or removes its
// own within seconds.
inline constexpr std::chrono::seconds UNLOCKED_STALE_AGE = std::chrono::hours(24);

// Removes the temporary files of records (the sentinel's and the list's:
// exactly their names, ".tmp-" and six letters or digits) that calls killed
// before their rename left in `home`, those last written at least `min_age`
// ago. Under the home's lock any age will do: every call that writes a
// temporary file holds that lock until it has renamed or removed it, so any
// found then belongs to a dead call. Where the home cannot be locked, one
// may be a live call's; pass UNLOCKED_STALE_AGE. Failures are ignored; a
// leftover file is clutter, not a fault.
void remove_stale_temporaries(const std::string& home,
                              std::chrono::seconds min_age = std::chrono::seconds(0));

}  // namespace vrim
