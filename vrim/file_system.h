// The file-system primitives the home's lock and the sentinel are built on,
// one implementation per platform (file_system_posix.cpp,
// file_system_windows.cpp). They do one thing each and say how it went; the
// retries, the deadlines, the decisions and the messages are in the
// platform-neutral files that use them (home_lock.cpp, sentinel.cpp). Paths
// are the system's names as narrow strings: bytes as they are on POSIX; on
// Windows WTF-8 (windows_text.h), which keeps every UTF-16 name, an unpaired
// surrogate included, and is turned back into exactly that name at each
// Win32 call. Every path a primitive takes is built from a full path that
// full_path() made, so that on Windows each call can hand the system the
// extended-length form of it (windows_path.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "unique_fd.h"

namespace vrim {
namespace sys {

#ifdef _WIN32
inline constexpr char PATH_SEPARATOR = '\\';
#else
inline constexpr char PATH_SEPARATOR = '/';
#endif

}  // namespace sys

// `name` in the directory `directory`.
inline std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/' && path.back() != sys::PATH_SEPARATOR) {
    path += sys::PATH_SEPARATOR;
  }
  path += name;
  return path;
}

namespace sys {

// `path` as every file call is to name it, in `full`: on POSIX `path`
// itself; on Windows its full path as the system parses it (windows_path.h:
// resolved against the current directory, the dots and spaces that end its
// last part dropped, "\\?\" paths taken as they are). False with `error` set
// when the system cannot make one.
bool full_path(const std::string& path, std::string& full, SystemError& error);

enum class Open : std::uint8_t {
  OPENED,
  MISSING,  // nothing there
  EXISTS,   // something there, where a new file was to be made
  LINK,     // a symbolic link (on Windows any reparse point), not followed
  BUSY,     // another process holds it so that it cannot be opened now (Windows)
  FAILED,
};

// The opens below say how it went; `error` holds the system's word for
// anything but OPENED.

// Opens the existing file `path` for reading, never through a link.
Open open_for_reading(const std::string& path, UniqueFd& fd, SystemError& error);

// Opens the existing file `path` for reading and writing, never through a
// link.
Open open_existing(const std::string& path, UniqueFd& fd, SystemError& error);

// Creates `path` for reading and writing, exclusively (never through a
// link), owner-only (0600 whatever the umask; where the file system keeps
// no modes and refuses to set one, as it comes).
Open create_exclusive(const std::string& path, UniqueFd& fd, SystemError& error);

enum class Kind : std::uint8_t { FILE, DIRECTORY, OTHER };

struct FileInfo {
  Kind kind = Kind::OTHER;
  std::uint64_t size = 0;
};

// What the open file `fd` is.
bool inspect(int fd, FileInfo& info, SystemError& error);
// What `path` is, following links.
bool inspect_path(const std::string& path, FileInfo& info, SystemError& error);

enum class Lock : std::uint8_t {
  LOCKED,
  BUSY,
  UNSUPPORTED,  // the file system cannot lock (ENOLCK, EOPNOTSUPP, ENOSYS; on Windows
                // ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION)
  FAILED,
};

// One attempt at an exclusive lock on the open file `fd`, without waiting.
// The system drops the lock when the holder closes it or dies.
Lock try_lock(int fd, SystemError& error);

enum class Made : std::uint8_t { MADE, EXISTS, FAILED };

// Creates the directory `path`, owner-only (0700 whatever the umask, where
// the file system keeps modes; on Windows with the access rules its parent
// hands down).
Made make_private_directory(const std::string& path, SystemError& error);

// The directories from the first one below the root down to `path` itself,
// in that order: what creating `path` may have to create.
std::vector<std::string> directories_to(const std::string& path);

// Flushes the open file `fd` to the disk.
bool flush(int fd, SystemError& error);
// Closes `fd`, reporting what closing said.
bool close(UniqueFd& fd, SystemError& error);

enum class Replace : std::uint8_t {
  DONE,
  BUSY,       // another process holds a file so that it cannot be replaced now (Windows)
  READ_ONLY,  // the file at `to` has the read-only attribute (Windows)
  FAILED,
};

// What a replace keeps open from its check to its rename: nothing on POSIX;
// on Windows the files opened for deletion, so that no other process can
// open them meanwhile in a way that would stop the rename.
struct ReplaceHold {
  UniqueFd from;
  UniqueFd to;
};

// Makes sure that `from` can be renamed over `to` before anything depends on
// it. POSIX renames over any file the directory lets it replace: nothing to
// do. Windows refuses to replace a file that another process holds open
// without sharing delete (a virus scanner, an indexer, an editor) or that
// has the read-only attribute: both are found here, and what the rename will
// need is opened and kept in `hold`. Where the volume renames with POSIX
// semantics (a file still open elsewhere, with delete shared, is replaced),
// `to` is kept open for deletion; elsewhere (older systems, other file
// systems, Wine) the rename fails while any other process has `to` open, so
// `to` is opened with no sharing at all, which fails if any has, then kept
// open with sharing. Nothing at `to` is fine: there is nothing to replace.
Replace hold_for_replace(const std::string& from, const std::string& to, ReplaceHold& hold,
                         SystemError& error);

// Renames `from` over `to` in one step: a reader sees the old file or the
// new one. A link at `to` is replaced itself, never followed. On Windows the
// rename goes by the handle `hold` keeps (with POSIX semantics where the
// volume has them), else by name once `hold` is let go; `hold` is let go
// when it is done.
Replace replace(const std::string& from, const std::string& to, ReplaceHold& hold,
                SystemError& error);

// Makes the renames in the directory `path` durable.
bool flush_directory(const std::string& path, SystemError& error);

// The names in the directory `path`; none when it cannot be listed.
std::vector<std::string> list_directory(const std::string& path);

// Removes the file or link `path` itself, never a directory; false when it
// could not.
bool remove_entry(const std::string& path);

// How long ago the file or link `path` itself was last written, by the
// system clock; absent when that cannot be told (or it was written in what
// the clock calls the future).
std::optional<std::chrono::seconds> entry_age(const std::string& path);

// A number that tells this process from the others running now.
unsigned long process_id();

}  // namespace sys
}  // namespace vrim
