#include "suite_config.h"

#include <optional>
#include <string>
#include <system_error>

#include "system.h"

// SUITE_TOOL, SUITE_TIME_LIMIT_MS and SUITE_CAPTURE_LIMIT_BYTES are each
// build's own: the suite's own builds keep a minute per run and 64 MiB of
// each stream; the faulty builds that prove it, shorter ones.
#include "build_paths.h"

namespace harness {

std::filesystem::path vrim_executable() {
  // The tool beside the suite's own executable: a suite unpacked next to a
  // plugin's vrim runs against it.
  const auto self = sys::own_executable();
  const std::filesystem::path beside =
      self ? self->parent_path() / sys::TOOL_FILE_NAME : sys::TOOL_FILE_NAME;
  // A suite built with no compiled-in path (the release archives') runs only
  // that one, and names it when nothing is there.
  const std::filesystem::path built = SUITE_TOOL;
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
  return std::chrono::milliseconds(SUITE_TIME_LIMIT_MS);
}

std::size_t capture_limit() { return static_cast<std::size_t>(SUITE_CAPTURE_LIMIT_BYTES); }

}  // namespace harness
