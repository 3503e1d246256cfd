#include "suite_config.h"

#include <optional>
#include <string>
#include <system_error>

#include "system.h"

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

std::filesystem::path vrim_executable() {
  // The tool beside the suite's own executable: a suite unpacked next to a
  // plugin's vrim runs against it.
  const auto self = sys::own_executable();
  const std::filesystem::path beside =
      self ? self->parent_path() / sys::TOOL_FILE_NAME : sys::TOOL_FILE_NAME;
  // A suite built with no compiled-in path (the release archives') runs only
  // that one, and names it when nothing is there.
  const std::filesystem::path built = VRIM_EXECUTABLE;
  if (built.empty()) return beside;
  // Otherwise the compiled-in path is one on the machine that built the
  // suite. Where nothing is there, the tool beside the suite is run; else the
  // compiled-in path stays, for the message that names it.
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(built, error))) return built;
  if (self && std::filesystem::is_regular_file(beside, error)) return beside;
  return built;
}

std::chrono::milliseconds hook_time_limit() {
  return std::chrono::milliseconds(VRIM_HOOK_TIME_LIMIT_MS);
}

std::size_t capture_limit() { return VRIM_CAPTURE_LIMIT_BYTES; }

}  // namespace harness
