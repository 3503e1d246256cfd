// Running `vrim hook-check` in a test's plugin home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.h"
#include "runner/child_runner.h"
#include "runner/exit_status.h"

namespace harness {

using runner::ExitStatus;

// The package version every test hands to the tool.
inline constexpr std::string_view OVERRIDE_VERSION = "9.9.9";

// One run of the tool: how it ended and its two streams, complete and
// undecoded.
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;        // its first 64 MiB, where it wrote more
  std::uint64_t stderr_total = 0;  // every byte it wrote on standard error
};

using ExtraVariables = std::vector<std::pair<std::string, std::string>>;

// The call run_hook_check makes of the tool at `tool`, as a request for
// the child runner: the argument "hook-check"; on top of the inherited
// environment the plugin home, plugin root, HOME and USERPROFILE all set to
// `plugin_home`, the package version pinned to OVERRIDE_VERSION, the
// trampoline guard set, the tool's own VRIM_* control variables removed,
// and then `extra` applied in order (the last change to a name wins);
// `payload` as its standard input; the suite's time and capture limits and
// its settle time. primer_replay and primer_host_conditions make their
// calls from it too.
runner::ChildRequest hook_call(const std::filesystem::path& tool,
                               const std::filesystem::path& plugin_home, std::string_view payload,
                               const ExtraVariables& extra);

// Runs `vrim hook-check` with `payload` on its standard input. The child
// inherits the suite's environment with the plugin home, plugin root, HOME
// and USERPROFILE all set to `plugin_home`, the package version pinned to
// OVERRIDE_VERSION, the trampoline guard set, the tool's own VRIM_* control
// variables removed, and then `extra` applied in order (the last change to a
// name wins). The tool runs in a session of its own, with no terminal.
// Its result is taken once it has exited and both streams have ended. The
// processes it left behind then get a few seconds to end, and whatever
// still runs is killed with its descendants: a helper that holds none of
// the streams is no failure, but one that changed the sentinel after the
// tool exited ends the test. So do: a tool that is missing or cannot be
// started; a tool, or a process it left behind holding its streams, still
// running at the suite's time limit (they are then killed with all their
// descendants); and more on standard output than the suite keeps (more on
// standard error is counted, not kept, and not judged). Each such failure
// is reported at `where`, by default the caller's line.
CapturedOutput run_hook_check(const std::filesystem::path& plugin_home, std::string_view payload,
                              const ExtraVariables& extra,
                              SourcePosition where = SourcePosition::here());

}  // namespace harness
