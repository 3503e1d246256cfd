#include "temp_home.h"

#include <string>
#include <system_error>

#include "checks.h"

namespace harness {

TempHome::TempHome() {
  try {
    dir_.emplace("qel-primer-home-");
  } catch (const std::system_error& error) {
    SUITE_FAIL(std::string("failed to create the temporary home ") + error.what());
  }
}

}  // namespace harness
