#include "suite_config.h"

#include "support/interrupt_cleanup.h"

#ifndef VRIM_EXECUTABLE
#error "VRIM_EXECUTABLE must name the vrim executable the suite runs"
#endif

// One run of the tool may take this long before it is killed; the suite's
// own builds keep the default.
#ifndef VRIM_HOOK_TIME_LIMIT_MS
#define VRIM_HOOK_TIME_LIMIT_MS 60000
#endif

// Each output stream of the tool is kept up to this many bytes; a tool
// that writes more fails its test. The suite's own builds keep the default.
#ifndef VRIM_CAPTURE_LIMIT_BYTES
#define VRIM_CAPTURE_LIMIT_BYTES (64u << 20)
#endif

namespace harness {
namespace {

// A suite stopped by SIGINT, SIGTERM or SIGHUP kills the tool it is running
// and removes the temporary home before it ends. Set up before main, while
// this process has one thread.
[[maybe_unused]] const bool CLEANS_UP_ON_SIGNALS =
    (support::clean_up_on_termination_signals(), true);

}  // namespace

std::filesystem::path vrim_executable() { return VRIM_EXECUTABLE; }

std::chrono::milliseconds hook_time_limit() {
  return std::chrono::milliseconds(VRIM_HOOK_TIME_LIMIT_MS);
}

std::size_t capture_limit() { return VRIM_CAPTURE_LIMIT_BYTES; }

}  // namespace harness
