// A test's temporary plugin home.
#pragma once

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace harness {

// A fresh, empty, uniquely named directory, removed with everything in it
// when released (a failure to remove it is ignored), and also when the
// suite is ended by SIGINT, SIGTERM or SIGHUP. Creating it ends the test
// with the platform's error when that fails.
class TempHome {
 public:
  TempHome();

  const std::filesystem::path& path() const { return dir_->path(); }

 private:
  std::optional<support::TempDir> dir_;
};

}  // namespace harness
