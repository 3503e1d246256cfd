#include "temp_home.h"

#include <string>
#include <system_error>

namespace harness {

TempHome::TempHome(SourcePosition where) {
  try {
    dir_.emplace("qel-primer-home-");
  } catch (const std::system_error& error) {
    // The error names the folder, then the reason.
    fail(std::string("failed to create the temporary home in ") + error.what(), where);
  }
}

}  // namespace harness
