#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <stdlib.h>  // mkdtemp on Linux
#include <unistd.h>  // mkdtemp on macOS
#endif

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
  // Made and listed under one lock: the clean-up after a signal never misses
  // a directory that exists.
  const std::lock_guard lock(live_mutex());
#ifdef _WIN32
  // GetTempPathW gives the user's own temporary folder, which only that
  // user (and administrators) may enter; the new directory inherits that.
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 random{std::random_device{}() ^
                                static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32};
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    const std::filesystem::path candidate = base / name;
    if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr)) {
      path_ = candidate;
      break;
    }
    const DWORD failure = ::GetLastError();
    if (failure != ERROR_ALREADY_EXISTS || attempt == 100) {
      throw std::system_error(static_cast<int>(failure), std::system_category(),
                              candidate.string());
    }
  }
#else
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), name);
  }
  path_ = name;
#endif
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
