// The hook-check command: decides whether the primer is due, shows it once
// per version and plugin home, and records that it was shown.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrim {

// What hook-check takes from its environment. Each field is the variable's
// text, or empty when it is unset.
struct HookSettings {
  std::string echo_commune;      // VRIM_ECHO_COMMUNE
  std::string qel_home;          // QEL_HOME
  std::string user_home;         // HOME
  std::string version_override;  // QEL_OVERRIDE_PKG_VERSION
  std::string built_version;     // the version this tool was built as
  std::chrono::milliseconds lock_patience{5000};
};

HookSettings settings_from_environment();

// Set to anything but empty or "0", the echo-commune guard silences the hook.
bool echo_guard_set(const HookSettings& settings);

// QEL_HOME when set and non-empty, else ".qel" in the user's home.
std::optional<std::filesystem::path> plugin_home(const HookSettings& settings);

// QEL_OVERRIDE_PKG_VERSION when set and non-empty, else the built version.
std::string package_version(const HookSettings& settings);

// What one call did.
struct HookOutcome {
  bool primed = false;  // the primer was written and the sentinel recorded
  std::string error;    // "<what failed>: <why>", empty when nothing failed
};

// Answers one hook call: `payload` is what arrived on standard input; the
// envelope, when due, is written to `stdout_fd`. The sentinel is recorded only
// after the whole envelope line was written, so a primer that did not reach
// the host is shown again on the next call.
HookOutcome hook_check(const HookSettings& settings, std::string_view payload, int stdout_fd);

}  // namespace vrim
