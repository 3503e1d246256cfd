#include "sentinel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "backoff.h"
#include "fd_io.h"
#include "file_system.h"
#include "json_scanner.h"
#include "json_writer.h"

namespace vrim {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view VERSION_KEY = "version";

// How long a read or a replace of the sentinel is tried again while another
// process holds the file open without sharing it (a virus scanner, an
// indexer, a reader of another call): Windows refuses both for a moment,
// where POSIX goes ahead.
constexpr auto BUSY_PATIENCE = 1000ms;
constexpr std::chrono::microseconds BUSY_FIRST_PAUSE = 1ms;
constexpr std::chrono::microseconds BUSY_LONGEST_PAUSE = 50ms;

// Tries `attempt` (returning whether it found the file busy) again until it
// does not, or BUSY_PATIENCE is spent. The clock is read only once the file
// was busy: the usual call never waits, and never asks the time.
template <typename Attempt>
void retry_while_busy(Attempt attempt) {
  if (!attempt()) return;
  Backoff backoff(Clock::now() + BUSY_PATIENCE, BUSY_FIRST_PAUSE, BUSY_LONGEST_PAUSE);
  while (backoff.pause() && attempt()) {
  }
}

JsonScanner version_scanner(std::string_view version) {
  // Text is kept up to the version's length: a longer one is another.
  return JsonScanner(VERSION_KEY, version.size());
}

bool records(JsonScanner& scanner, std::string_view version) {
  const JsonVerdict verdict = scanner.finish();
  return verdict.fault == JsonFault::NONE && verdict.member.kind == WatchedMember::Kind::STRING &&
         verdict.member.text_complete && verdict.member.text == version;
}

constexpr std::string_view TEMPORARY_INFIX = ".tmp-";

// Whether `name` is what PreparedRecord names a temporary file of `file`:
// its name, ".tmp-" and TEMPORARY_SENTINEL_SUFFIX_LENGTH letters or digits.
bool is_temporary_of(std::string_view name, std::string_view file) {
  if (name.size() != file.size() + TEMPORARY_INFIX.size() + TEMPORARY_SENTINEL_SUFFIX_LENGTH ||
      name.substr(0, file.size()) != file ||
      name.substr(file.size(), TEMPORARY_INFIX.size()) != TEMPORARY_INFIX) {
    return false;
  }
  for (const char c : name.substr(file.size() + TEMPORARY_INFIX.size())) {
    const bool letter_or_digit =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter_or_digit) return false;
  }
  return true;
}

// Reads the record `file` in `home`, handing its bytes to `take` a
// piece at a time, up to the size the file had: a record is replaced,
// never written to, so that is all of it. `present` tells whether there
// was a record to read (nothing there, a link, or a file too large to be a
// record of ours count as none). Reads in
// constant memory, in a small buffer: a record is a few dozen bytes, and
// the steady call's stack stays within the pages the start of the process
// touched.
template <typename Take>
Error read_record(const std::string& home, const PreparedRecord::File& file, bool& present,
                  Take take) {
  present = false;
  const std::string path = join_path(home, file.name);
  const auto failed = [&](std::string_view step, SystemError why) {
    return Error::system(std::string(step) + std::string(file.noun), path, why);
  };
  UniqueFd fd;
  SystemError error;
  sys::Open opened = sys::Open::FAILED;
  retry_while_busy(
      [&] { return (opened = sys::open_for_reading(path, fd, error)) == sys::Open::BUSY; });
  switch (opened) {
    case sys::Open::OPENED:
      break;
    case sys::Open::MISSING:
    case sys::Open::LINK:  // records nothing; the next record replaces it
      return {};
    case sys::Open::EXISTS:
    case sys::Open::BUSY:
    case sys::Open::FAILED:
      return failed("opening the ", error);
  }
  sys::FileInfo info;
  if (!sys::inspect(fd.get(), info, error)) return failed("inspecting the ", error);
  if (info.kind != sys::Kind::FILE) {
    const int why = info.kind == sys::Kind::DIRECTORY ? EISDIR : EINVAL;
    return failed("reading the ", SystemError::from_errno(why));
  }
  if (info.size > MAX_SENTINEL_SIZE) return {};

  char buffer[512];
  for (std::uint64_t left = info.size; left > 0;) {
    const sys::IoResult read = sys::read_some(fd.get(), buffer, sizeof buffer);
    if (read.status == sys::Io::DONE) {
      take(std::string_view(buffer, read.bytes));
      left -= std::min<std::uint64_t>(left, read.bytes);
    } else if (read.status == sys::Io::FAILED) {
      return failed("reading the ", read.error);
    } else if (read.status != sys::Io::INTERRUPTED) {
      break;
    }
  }
  present = true;
  return {};
}

// Feeds the sentinel in `home` to `scanner`.
Error scan_sentinel(const std::string& home, JsonScanner& scanner, bool& present) {
  return read_record(home, PreparedRecord::SENTINEL, present,
                     [&scanner](std::string_view piece) { (void)scanner.feed(piece); });
}

std::string json_string(std::string_view text) {
  std::string encoded;
  append_json_string(encoded, text);
  return encoded;
}

// Six characters for a temporary sentinel's name, different for each
// process and each try; creating it exclusively makes a clash a retry.
std::string temporary_suffix(unsigned attempt) {
  constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t seed =
      sys::process_id() * 0x9E3779B97F4A7C15ull ^
      static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) * 0xBF58476D1CE4E5B9ull ^
      attempt * 0x94D049BBull;
  std::string suffix;
  for (std::size_t i = 0; i < TEMPORARY_SENTINEL_SUFFIX_LENGTH; ++i) {
    seed ^= seed >> 29;
    seed *= 0xBF58476D1CE4E5B9ull;
    suffix += ALPHABET[(seed >> 32) % 62];
  }
  return suffix;
}

}  // namespace

std::string sentinel_content(std::string_view version) {
  std::string content = R"({"version":)";
  append_json_string(content, version);
  content += '}';
  return content;
}

Error check_recordable_version(std::string_view version) {
  if (version.size() > MAX_VERSION_LENGTH) {
    return Error("using the package version: longer than " + std::to_string(MAX_VERSION_LENGTH) +
                 " bytes (" + std::to_string(version.size()) + ")");
  }
  // The sentinel is written with ill-formed UTF-8 replaced, so such a
  // version reads back as another one; the round trip catches that and any
  // other change the record would make.
  if (!records_version(sentinel_content(version), version)) {
    return Error("using the package version: not well-formed UTF-8, it cannot be recorded");
  }
  return {};
}

bool records_version(std::string_view content, std::string_view version) {
  JsonScanner scanner = version_scanner(version);
  (void)scanner.feed(content);
  return records(scanner, version);
}

Error sentinel_records(const std::string& home, std::string_view version, bool& recorded) {
  recorded = false;
  JsonScanner scanner = version_scanner(version);
  bool present = false;
  if (Error error = scan_sentinel(home, scanner, present)) return error;
  recorded = present && records(scanner, version);
  return {};
}

Error recorded_version(const std::string& home, std::optional<std::string>& version) {
  version.reset();
  JsonScanner scanner(VERSION_KEY, MAX_VERSION_LENGTH);
  bool present = false;
  if (Error error = scan_sentinel(home, scanner, present)) return error;
  if (!present) return {};
  JsonVerdict verdict = scanner.finish();
  if (verdict.fault == JsonFault::NONE && verdict.member.kind == WatchedMember::Kind::STRING &&
      verdict.member.text_complete) {
    version = std::move(verdict.member.text);
  }
  return {};
}

Error shown_versions(const std::string& home, std::vector<std::string>& shown) {
  shown.clear();
  std::string content;
  bool present = false;
  if (Error error = read_record(home, PreparedRecord::SHOWN_VERSIONS, present,
                                [&content](std::string_view piece) { content += piece; })) {
    return error;
  }
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (end > start) shown.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return {};
}

bool lists_version(const std::vector<std::string>& shown, std::string_view version) {
  const std::string line = json_string(version);
  return std::find(shown.begin(), shown.end(), line) != shown.end();
}

std::string shown_versions_content(const std::vector<std::string>& shown,
                                   const std::optional<std::string>& recorded,
                                   std::string_view version) {
  std::vector<std::string> lines;
  const auto add = [&lines](std::string line) {
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
    lines.push_back(std::move(line));
  };
  for (const std::string& line : shown) add(line);
  if (recorded && !lists_version(lines, *recorded)) add(json_string(*recorded));
  add(json_string(version));
  const std::size_t dropped =
      lines.size() > MAX_SHOWN_VERSIONS ? lines.size() - MAX_SHOWN_VERSIONS : 0;
  std::string content;
  for (std::size_t i = dropped; i < lines.size(); ++i) content += lines[i] + "\n";
  return content;
}

PreparedRecord::PreparedRecord(PreparedRecord&& other) noexcept
    : home_(std::move(other.home_)),
      noun_(other.noun_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      hold_(std::move(other.hold_)) {}

PreparedRecord& PreparedRecord::operator=(PreparedRecord&& other) noexcept {
  if (this != &other) {
    hold_ = {};
    if (!temporary_.empty()) (void)sys::remove_entry(temporary_);
    home_ = std::move(other.home_);
    noun_ = other.noun_;
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    hold_ = std::move(other.hold_);
  }
  return *this;
}

PreparedRecord::~PreparedRecord() {
  // Let go of the files first, so that the temporary one goes at once. A
  // failure only leaves clutter, which the next call's clean-up takes.
  hold_ = {};
  if (!temporary_.empty()) (void)sys::remove_entry(temporary_);
}

Error PreparedRecord::prepare(const std::string& home, const File& file, std::string_view content,
                              PreparedRecord& record) {
  constexpr unsigned ATTEMPTS = 100;
  const std::string noun(file.noun);
  UniqueFd fd;
  std::string path;
  SystemError error;
  for (unsigned attempt = 0;; ++attempt) {
    path = join_path(
        home, std::string(file.name) + std::string(TEMPORARY_INFIX) + temporary_suffix(attempt));
    const sys::Open created = sys::create_exclusive(path, fd, error);
    if (created == sys::Open::OPENED) break;
    if (created == sys::Open::EXISTS && attempt + 1 < ATTEMPTS) continue;
    return Error::system("creating a temporary " + noun + " in", home, error);
  }
  PreparedRecord prepared;
  prepared.home_ = home;
  prepared.noun_ = file.noun;
  prepared.target_ = join_path(home, file.name);
  prepared.temporary_ = path;  // removed by `prepared` on any failure below

  if (Error written =
          write_all(fd.get(), content, NO_DEADLINE, "writing the temporary " + noun, path)) {
    return written;
  }
  if (!sys::flush(fd.get(), error)) {
    return Error::system("flushing the temporary " + noun, path, error);
  }
  if (!sys::close(fd, error)) return Error::system("closing the temporary " + noun, path, error);

  // The old file must be replaceable before the primer is shown: a record
  // that could not land would show the primer on every call.
  sys::Replace held = sys::Replace::FAILED;
  retry_while_busy([&] {
    return (held = sys::hold_for_replace(path, prepared.target_, prepared.hold_, error)) ==
           sys::Replace::BUSY;
  });
  switch (held) {
    case sys::Replace::DONE:
      break;
    case sys::Replace::READ_ONLY:
      return Error("replacing the " + noun + " " + prepared.target_ + ": it is marked read-only");
    case sys::Replace::BUSY:
    case sys::Replace::FAILED:
      return Error::system("replacing the " + noun, prepared.target_, error);
  }
  record = std::move(prepared);
  return {};
}

Error PreparedRecord::prepare(const std::string& home, std::string_view version,
                              PreparedRecord& record) {
  return prepare(home, SENTINEL, sentinel_content(version), record);
}

Error PreparedRecord::commit() {
  SystemError error;
  sys::Replace replaced = sys::Replace::FAILED;
  retry_while_busy([&] {
    return (replaced = sys::replace(temporary_, target_, hold_, error)) == sys::Replace::BUSY;
  });
  if (replaced != sys::Replace::DONE) {
    // The destructor removes the temporary file.
    return Error::system("replacing the " + std::string(noun_), target_, error);
  }
  temporary_.clear();
  if (!sys::flush_directory(home_, error)) {
    return Error::system("flushing the plugin home", home_, error);
  }
  return {};
}

Error PrimerRecord::prepare(const std::string& home, std::string_view version,
                            const std::vector<std::string>& shown,
                            const std::optional<std::string>& recorded, PrimerRecord& record) {
  PrimerRecord prepared;
  if (Error error = PreparedRecord::prepare(home, version, prepared.sentinel_)) return error;
  if (Error error = PreparedRecord::prepare(home, PreparedRecord::SHOWN_VERSIONS,
                                            shown_versions_content(shown, recorded, version),
                                            prepared.list_)) {
    return error;
  }
  record = std::move(prepared);
  return {};
}

Error PrimerRecord::commit() {
  Error committed = sentinel_.commit();
  // The list is put in place whether or not the sentinel was: a sentinel
  // that cannot be replaced (a file mounted over it, an immutable one) would
  // otherwise show the primer on every call, for good.
  Error listed = list_.commit();
  if (committed && !sentinel_.renamed() && list_.renamed()) {
    return Error(committed.message() + "; the version is recorded in " +
                 std::string(SHOWN_VERSIONS_FILE_NAME) + ", so its primer is not shown again");
  }
  return committed ? std::move(committed) : std::move(listed);
}

void remove_stale_temporaries(const std::string& home, std::chrono::seconds min_age) {
  for (const std::string& name : sys::list_directory(home)) {
    if (!is_temporary_of(name, SENTINEL_FILE_NAME) &&
        !is_temporary_of(name, SHOWN_VERSIONS_FILE_NAME)) {
      continue;
    }
    const std::string path = join_path(home, name);
    if (min_age > std::chrono::seconds(0)) {
      const std::optional<std::chrono::seconds> age = sys::entry_age(path);
      if (!age || *age < min_age) continue;
    }
    (void)sys::remove_entry(path);
  }
}

}  // namespace vrim
