// Exclusive lock on a plugin home, so that concurrent hook calls decide one
// after another whether the primer is due.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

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
  // cannot wedge later ones.
  // Gives up at `deadline`, so that a hook call never hangs the host.
  [[nodiscard]] static Error acquire(const std::filesystem::path& home,
                                     std::chrono::steady_clock::time_point deadline,
                                     HomeLock& lock);

  bool held() const { return fd_.valid(); }
  // Lets go of the lock before the call ends.
  void release() { fd_.reset(); }

 private:
  explicit HomeLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates `home` and any missing parent, each with mode 0700 (before umask;
// on Windows with the access rules its parent hands down). Succeeds when
// `home` is a directory afterwards.
Error ensure_home(const std::filesystem::path& home);

}  // namespace vrim
