// A private temporary directory, removed with everything in it when released.
#pragma once

#include <filesystem>
#include <string_view>

namespace runner {

// A fresh, empty, uniquely named directory (mode 0700) under the system's
// temporary directory, named `prefix` and six random characters. Removed
// with its contents when released, whatever a child left there (a directory
// without permissions, a tree of any depth, links, which are never
// followed); a failure to remove it is ignored. While
// it exists it is listed for remove_live_temp_dirs, so that a process ended
// by a signal can take it along (interrupt_cleanup.h).
class TempDir {
 public:
  // Throws std::system_error, naming the folder it was to be made in, when
  // the directory cannot be made.
  explicit TempDir(std::string_view prefix = "vrim-test-");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Leaves the directory in place when released, and to a clean-up after
  // a signal as well: its owner hands it on to whoever looks at it next.
  void keep();

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Removes every TempDir of this process that still exists. For the thread
// that cleans up after a terminating signal; safe against concurrent
// construction and destruction of TempDirs.
void remove_live_temp_dirs();

}  // namespace runner
