// A test's temporary plugin home.
#pragma once

#include <filesystem>
#include <optional>

#include "checks.h"
#include "runner/temp_dir.h"

namespace harness {

// A fresh, empty, uniquely named directory, removed with everything in it
// when released (a failure to remove it is ignored), and also when the
// suite is ended by a signal another process may send. Creating it ends the
// test when that fails, with the folder it was to be made in and the
// platform's reason, reported at `where` (by default the test's line).
class TempHome {
 public:
  explicit TempHome(SourcePosition where = SourcePosition::here());

  const std::filesystem::path& path() const { return dir_->path(); }

 private:
  std::optional<runner::TempDir> dir_;
};

}  // namespace harness
