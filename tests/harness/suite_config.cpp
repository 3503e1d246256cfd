#include "suite_config.h"

#ifndef VRIM_EXECUTABLE
#error "VRIM_EXECUTABLE must name the vrim executable the suite runs"
#endif

// One run of the tool may take this long before it is killed; the suite's
// own builds keep the default.
#ifndef VRIM_HOOK_TIME_LIMIT_MS
#define VRIM_HOOK_TIME_LIMIT_MS 60000
#endif

namespace harness {

std::filesystem::path vrim_executable() { return VRIM_EXECUTABLE; }

std::chrono::milliseconds hook_time_limit() {
  return std::chrono::milliseconds(VRIM_HOOK_TIME_LIMIT_MS);
}

}  // namespace harness
