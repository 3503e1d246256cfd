// Running `vrim hook-check` in a test's plugin home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/exit_status.h"

namespace harness {

using support::ExitStatus;

// The package version every test hands to the tool.
inline constexpr std::string_view OVERRIDE_VERSION = "9.9.9";

// One run of the tool: how it ended and its two streams, complete and
// undecoded.
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

using ExtraVariables = std::vector<std::pair<std::string, std::string>>;

// Runs `vrim hook-check` with `payload` on its standard input. The child
// inherits the suite's environment with the plugin home, plugin root, HOME
// and USERPROFILE all set to `plugin_home`, the package version pinned to
// OVERRIDE_VERSION, the trampoline guard set, the tool's own VRIM_* control
// variables removed, and then `extra` applied in order (the last change to a
// name wins). Returns once the child has exited and both streams are read.
// Returns only when every process the tool started has ended too, so that
// what they leave in the home is there to be read. Ends the test when the
// tool is missing or cannot be started; when the tool, or a process it left
// behind, still runs at the suite's time limit (they are then killed with
// all their descendants); and when the tool writes more on one stream than
// the suite keeps.
CapturedOutput run_hook_check(const std::filesystem::path& plugin_home, std::string_view payload,
                              const ExtraVariables& extra);

}  // namespace harness
