#include "hook_invocation.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "checks.h"
#include "runner/child_runner.h"
#include "sentinel_file.h"
#include "suite_config.h"
#include "system.h"
#include "text.h"

namespace harness {
namespace {

// The path of the tool, which must be an existing regular file.
std::filesystem::path locate_tool(SourcePosition where) {
  const std::filesystem::path path = vrim_executable();
  if (const std::optional<std::string> why = sys::not_a_regular_file(path)) {
    fail("vrim binary must be built: " + path.string() + ": " + *why, where);
  }
  return path;
}

std::string seconds(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

// How long the processes a run of the tool left behind may go on once the
// tool has exited and its streams have ended: a helper that records the
// sentinel late shows itself within it. At most half the time limit, so
// that a build with a short limit keeps room for the tool itself.
std::chrono::milliseconds settle_time(std::chrono::milliseconds limit) {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(5), limit / 2);
}

// A reading of the sentinel's bytes in diagnostic form.
std::string debug_reading(const std::optional<std::string>& bytes) {
  return bytes ? SentinelText(decode_utf8_lossy(*bytes)).debug() : SentinelText().debug();
}

// A byte count as a person reads it: "64 MiB", "512 KiB", "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

runner::ChildRequest hook_call(const std::filesystem::path& tool,
                               const std::filesystem::path& plugin_home, std::string_view payload,
                               const ExtraVariables& extra) {
  runner::ChildRequest request;
  request.program = tool;
  request.arguments = {"hook-check"};
  const std::string home = plugin_home.string();
  for (const char* name : {"QEL_HOME", "CLAUDE_PLUGIN_ROOT", "HOME", "USERPROFILE"}) {
    request.environment.set(name, home);
  }
  request.environment.set("QEL_OVERRIDE_PKG_VERSION", std::string(OVERRIDE_VERSION));
  request.environment.set("QEL_TRAMPOLINE_GUARD", "1");
  for (const char* name :
       {"VRIM_ECHO_COMMUNE", "VRIM_SESSION_ID", "VRIM_HANDOFF_CHILD", "VRIM_SKIP_RESUME"}) {
    request.environment.remove(name);
  }
  request.input = payload;
  for (const auto& [name, value] : extra) request.environment.set(name, value);
  request.time_limit = hook_time_limit();
  request.capture_limit = capture_limit();
  request.settle_time = settle_time(request.time_limit);
  return request;
}

CapturedOutput run_hook_check(const std::filesystem::path& plugin_home, std::string_view payload,
                              const ExtraVariables& extra, SourcePosition where) {
  runner::ChildRequest request = hook_call(locate_tool(where), plugin_home, payload, extra);
  // The sentinel as the tool left it, noted once the tool has exited and
  // its streams have ended: what its helpers do after that is no part of
  // the tool's answer, and must not change the record.
  std::optional<std::optional<std::string>> at_exit;
  request.on_exited = [&] { at_exit = read_sentinel_bytes(plugin_home); };

  runner::ChildResult result;
  try {
    result = runner::run_child(request);
  } catch (const std::system_error& error) {
    fail(std::string("vrim hook-check subprocess failed to spawn: ") + error.what(), where);
  }
  switch (result.ending) {
    case runner::ChildEnding::EXITED:
      break;
    case runner::ChildEnding::TIMED_OUT:
      fail("vrim hook-check did not exit within " + seconds(request.time_limit) +
               " and was killed with " + sys::KILLED_WITH +
               "; stdout=" + cut_stream_for_message(result.stdout_bytes, result.stdout_total) +
               " stderr=" + cut_stream_for_message(result.stderr_bytes, result.stderr_total),
           where);
    case runner::ChildEnding::LEFT_RUNNING:
      fail("vrim hook-check exited (" + result.status.debug() +
               ") but left a process running after " + seconds(request.time_limit) +
               "; it was killed; stdout=" +
               cut_stream_for_message(result.stdout_bytes, result.stdout_total) +
               " stderr=" + cut_stream_for_message(result.stderr_bytes, result.stderr_total),
           where);
  }
  // Standard output cut at the limit is not judged: its end is unknown.
  // Standard error is kept for messages only, so a cut one is no matter.
  if (result.stdout_total > request.capture_limit) {
    fail("vrim hook-check wrote more than " + size_text(request.capture_limit) +
             " on standard output (" + std::to_string(result.stdout_total) +
             " bytes); the suite keeps no more of a stream and does not judge a cut one",
         where);
  }
  if (at_exit) {
    const std::optional<std::string> now = read_sentinel_bytes(plugin_home);
    if (now != *at_exit) {
      fail("a process that vrim hook-check left running changed " +
               std::string(SENTINEL_FILE_NAME) + " after the tool exited; before: " +
               debug_reading(*at_exit) + " after: " + debug_reading(now),
           where);
    }
  }
  return {result.status, std::move(result.stdout_bytes), std::move(result.stderr_bytes),
          result.stderr_total};
}

}  // namespace harness
