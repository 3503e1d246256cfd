// Exclusive lock on a plugin home, so that concurrent hook calls decide one
// after another whether the primer is due.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace vrim {

inline constexpr std::string_view LOCK_FILE_NAME = "last-seen-version.lock";

class HomeLock {
 public:
  // Takes an flock on the lock file in `home`, creating the file (owner-only,
  // never through a symbolic link) if needed. The kernel drops the lock when
  // the holder exits or dies, so a crashed call cannot wedge later ones.
  // Gives up after `patience`, so that a hook call never hangs the host.
  // On failure the returned lock is not held and `error` says why.
  static HomeLock acquire(const std::filesystem::path& home, std::chrono::milliseconds patience,
                          std::string& error);

  bool held() const { return fd_.valid(); }

 private:
  explicit HomeLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates `home` and any missing parent, each with mode 0700 (before umask).
// Returns an empty string when `home` is a directory afterwards.
std::string ensure_home(const std::filesystem::path& home);

}  // namespace vrim
