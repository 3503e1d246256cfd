/*
 * Locks and creates a plugin home with POSIX calls: acquire polls a non-blocking flock with
 * growing sleeps until the deadline, and ensure_home makes each directory of the path, then checks
 * the result. ensure_home has to run first, since O_CREAT makes the lock file but not its
 * directory.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "home_lock.h"

namespace vrim {

Error HomeLock::acquire(const std::filesystem::path& home,
                        std::chrono::steady_clock::time_point deadline, HomeLock& lock) {
  const std::filesystem::path path = home / LOCK_FILE_NAME;
  // O_NOFOLLOW refuses a link only at the last component. O_CLOEXEC matters because a flock lives
  // until every copy of the descriptor is closed, so an executed child would prolong it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Error("opening the lock " + path.string() + ": " + std::strerror(errno));
  }
  const auto started = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      lock = HomeLock(std::move(fd));
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Error("locking " + path.string() + ": " + std::strerror(errno));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
      return Error("locking " + path.string() + ": still held by another call after " +
                   std::to_string(waited.count()) + " ms");
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses run 200, 400, 800 and so on to 12,800 microseconds, then stay at 20,000.
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

Error ensure_home(const std::filesystem::path& home) {
  std::filesystem::path prefix;
  for (const auto& part : home) {
    prefix /= part;
    // For "/a/b" the prefixes are "/", "/a" and "/a/b".
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("creating the plugin home " + prefix.string() + ": " + std::strerror(errno));
    }
  }
  struct stat info {};
  // stat follows links, so a home that is a link to a directory is accepted.
  if (::stat(home.c_str(), &info) != 0) {
    return Error("inspecting the plugin home " + home.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return Error("using the plugin home " + home.string() + ": " + std::strerror(ENOTDIR));
  }
  return {};
}

}  // namespace vrim
