/*
 * Prepares a plugin home and serializes the calls that use it. resolve_home yields the path the
 * other functions take, ensure_home creates its directories, and HomeLock::acquire then opens the
 * lock file there and tries for the lock until the deadline. ensure_home has to come before
 * acquire, because opening the lock creates a file but no directory. Outcomes of the sys calls
 * become an Error naming the step and the path; an empty Error means success.
 */
#include "home_lock.h"

#include "file_system.h"

namespace vrim {
namespace {

using namespace std::chrono_literals;

// Pauses between attempts at a lock another call holds: that call is done
// within milliseconds unless its standard output is stuck.
constexpr std::chrono::microseconds LOCK_FIRST_PAUSE = 200us;
constexpr std::chrono::microseconds LOCK_LONGEST_PAUSE = 20ms;

// Opens the lock file, creating it when it is missing.
Error open_lock(const std::string& path, UniqueFd& fd) {
  SystemError error;
  // Exclusive creation fails with EXISTS when the file is there, so of several calls starting
  // together one makes it and the others open that same file.
  sys::Open opened = sys::create_exclusive(path, fd, error);
  if (opened == sys::Open::EXISTS) opened = sys::open_existing(path, fd, error);
  switch (opened) {
    case sys::Open::OPENED:
      return {};
    case sys::Open::LINK:
      return Error("opening the lock " + path +
                   ": a symbolic link stands there; it is not followed");
    case sys::Open::MISSING:  // removed between the two opens, or no home
    case sys::Open::EXISTS:
    case sys::Open::BUSY:
    case sys::Open::FAILED:
      break;
  }
  return Error::system("opening the lock", path, error);
}

}  // namespace

Error HomeLock::acquire(const std::string& home, Clock::time_point deadline, HomeLock& lock) {
  const std::string path = join_path(home, LOCK_FILE_NAME);
  UniqueFd fd;
  if (Error error = open_lock(path, fd)) return error;
  const Clock::time_point started = Clock::now();
  Backoff backoff(deadline, LOCK_FIRST_PAUSE, LOCK_LONGEST_PAUSE);
  for (;;) {
    SystemError error;
    switch (sys::try_lock(fd.get(), error)) {
      case sys::Lock::LOCKED:
        lock = HomeLock(std::move(fd), true);
        return {};
      case sys::Lock::UNSUPPORTED:
        lock = HomeLock(std::move(fd), false);
        return {};
      case sys::Lock::FAILED:
        return Error::system("locking", path, error);
      case sys::Lock::BUSY:
        break;
    }
    // Checked only after an attempt, so even a deadline already past gets one try at the lock.
    if (!backoff.pause()) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      return Error("locking " + path + ": still held by another call after " +
                   std::to_string(waited.count()) + " ms");
    }
  }
}

Error resolve_home(const std::string& home, std::string& full) {
  SystemError error;
  if (!sys::full_path(home, full, error)) {
    return Error::system("resolving the plugin home", home, error);
  }
  return {};
}

Error ensure_home(const std::string& home) {
  SystemError error;
  for (const std::string& directory : sys::directories_to(home)) {
    // EXISTS passes here even when a plain file has the name; the check after the loop catches
    // that for the home itself.
    if (sys::make_private_directory(directory, error) == sys::Made::FAILED) {
      return Error::system("creating the plugin home", directory, error);
    }
  }
  sys::FileInfo info;
  if (!sys::inspect_path(home, info, error)) {
    return Error::system("inspecting the plugin home", home, error);
  }
  if (info.kind != sys::Kind::DIRECTORY) {
    // The inspection succeeded and left no error code, so ENOTDIR is supplied by hand.
    return Error::system("using the plugin home", home, SystemError::from_errno(ENOTDIR));
  }
  return {};
}

}  // namespace vrim
