#include "home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vrim {

HomeLock HomeLock::acquire(const std::filesystem::path& home, std::chrono::milliseconds patience,
                           std::string& error) {
  const std::filesystem::path path = home / LOCK_FILE_NAME;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = "opening the lock " + path.string() + ": " + std::strerror(errno);
    return HomeLock(UniqueFd());
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return HomeLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = "locking " + path.string() + ": " + std::strerror(errno);
      return HomeLock(UniqueFd());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "locking " + path.string() + ": still held by another call after " +
              std::to_string(patience.count()) + " ms";
      return HomeLock(UniqueFd());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

std::string ensure_home(const std::filesystem::path& home) {
  std::filesystem::path prefix;
  for (const auto& part : home) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return "creating the plugin home " + prefix.string() + ": " + std::strerror(errno);
    }
  }
  struct stat info {};
  if (::stat(home.c_str(), &info) != 0) {
    return "inspecting the plugin home " + home.string() + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return "using the plugin home " + home.string() + ": " + std::strerror(ENOTDIR);
  }
  return {};
}

}  // namespace vrim
