#include "temp_home.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "checks.h"

namespace harness {

TempHome::TempHome() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) SUITE_FAIL("failed to create the temporary home: " + error.message());
  std::string name = (base / "qel-primer-home-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    SUITE_FAIL("failed to create the temporary home " + name + ": " + std::strerror(errno));
  }
  path_ = name;
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace harness
