#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace support {
namespace {

std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::filesystem::path>& live_dirs() {
  static std::set<std::filesystem::path> dirs;
  return dirs;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) throw std::system_error(error, "the temporary directory");
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  // Made and listed under one lock: the clean-up after a signal never misses
  // a directory that exists.
  const std::lock_guard lock(live_mutex());
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), name);
  }
  path_ = name;
  live_dirs().insert(path_);
}

TempDir::~TempDir() {
  const std::lock_guard lock(live_mutex());
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  live_dirs().erase(path_);
}

void remove_live_temp_dirs() {
  const std::lock_guard lock(live_mutex());
  for (const std::filesystem::path& dir : live_dirs()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace support
