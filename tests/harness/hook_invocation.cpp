#include "hook_invocation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "checks.h"
#include "suite_config.h"
#include "text.h"

namespace harness {
namespace {

// The path of the tool, which must be an existing regular file.
std::filesystem::path locate_tool(SourcePosition where) {
  const std::filesystem::path path = vrim_executable();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    fail("vrim binary must be built: " + path.string() + ": " + std::strerror(errno), where);
  }
  if (!S_ISREG(info.st_mode)) {
    fail("vrim binary must be built: " + path.string() + ": not a regular file", where);
  }
  return path;
}

std::string seconds(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

}  // namespace

CapturedOutput run_hook_check(const std::filesystem::path& plugin_home, std::string_view payload,
                              const ExtraVariables& extra, SourcePosition where) {
  ChildRequest request;
  request.program = locate_tool(where);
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

  ChildResult result;
  try {
    result = run_child(request);
  } catch (const std::system_error& error) {
    fail(std::string("vrim hook-check subprocess failed to spawn: ") + error.what(), where);
  }
  if (result.timed_out) {
    fail("vrim hook-check did not exit within " + seconds(request.time_limit) +
             " and was killed with its process group; stdout=" +
             cut_for_message(decode_utf8_lossy(result.stdout_bytes)) +
             " stderr=" + cut_for_message(decode_utf8_lossy(result.stderr_bytes)),
         where);
  }
  return {result.status, std::move(result.stdout_bytes), std::move(result.stderr_bytes)};
}

}  // namespace harness
