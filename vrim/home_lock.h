// Exclusive lock on a plugin home, so that concurrent hook calls decide one
// after another whether the primer is due; and the home's creation.
#pragma once

#include <string>
#include <string_view>

#include "backoff.h"
#include "error.h"
#include "unique_fd.h"

namespace vrim {

inline constexpr std::string_view LOCK_FILE_NAME = "last-seen-version.lock";

class HomeLock {
 public:
  HomeLock() = default;

  // Takes an exclusive lock on the lock file in `home` (flock on POSIX,
  // LockFileEx on Windows), creating the file (owner-only, never through a
  // symbolic link; a link or junction there is refused) if needed. The
  // system drops the lock when the holder exits or dies, so a crashed call
  // cannot wedge later ones. A lock held by another call is tried again,
  // with pauses, until `deadline`, so that a hook call never hangs the host.
  // Where the file system cannot lock at all (NFS without a lock manager,
  // some FUSE file systems and container overlays), the call goes on
  // without the lock (held() is false): calls started together may then
  // both show the primer, but none is kept from it. A lock file of our
  // own would need a rule for a stale one, and a wrong guess there shows
  // the primer never.
  [[nodiscard]] static Error acquire(const std::string& home, Clock::time_point deadline,
                                     HomeLock& lock);

  // Whether the lock is held (not where the file system has none).
  bool held() const { return held_; }

 private:
  HomeLock(UniqueFd fd, bool held) : fd_(std::move(fd)), held_(held) {}
  UniqueFd fd_;
  bool held_ = false;
};

// `home` as every file call is to name it (sys::full_path): on Windows its
// full path, made once here and every path of the home built from it, so
// that all calls name the same directory whatever Windows would make of
// the text a second time.
[[nodiscard]] Error resolve_home(const std::string& home, std::string& full);

// Creates `home` (a path resolve_home made) and any missing parent below
// its root, each owner-only (0700 whatever the umask; on Windows with the
// access rules its parent hands down). A directory that exists is left as
// it is. Succeeds when `home` is a directory afterwards.
[[nodiscard]] Error ensure_home(const std::string& home);

}  // namespace vrim
