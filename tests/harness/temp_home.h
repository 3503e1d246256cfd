// A test's temporary plugin home.
#pragma once

#include <filesystem>

namespace harness {

// A fresh, empty, uniquely named directory, removed with everything in it
// when released (a failure to remove it is ignored). Creating it ends the
// test with the platform's error when that fails.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace harness
