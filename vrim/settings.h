// What hook-check takes from its process: environment variables, the user
// database and the built version. Kept apart from the decision in
// hook_check, which sees only the values.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vrim {

// Each text field is the variable's value as the environment holds it (bytes
// on POSIX; on Windows WTF-8, which is UTF-8 but for an unpaired surrogate,
// kept as well), or empty when it is unset.
struct HookSettings {
  std::string echo_commune;  // VRIM_ECHO_COMMUNE
  std::string qel_home;      // QEL_HOME
  std::string user_home;     // HOME (on Windows USERPROFILE, else HOME)
  std::string user_db_home;  // the home of the user database entry; read only when both are empty
  std::string version_override;  // QEL_OVERRIDE_PKG_VERSION
  std::string built_version;     // the version this tool was built as
  // The longest a call waits in all on the home's lock and on a standard
  // output that nobody reads.
  std::chrono::milliseconds patience{5000};
};

HookSettings settings_from_environment();

// The package version from the environment and the build alone: what
// `vrim --version` shows, without asking anything else (the user database
// above all).
std::string version_from_environment();

// Set to anything but empty or "0", the echo-commune guard silences the hook.
bool echo_guard_set(const HookSettings& settings);

// QEL_HOME when set and non-empty, else ".qel" in the user's home from the
// environment, else ".qel" in the user database's home directory for this
// user (environment.h says which variables and database each platform has),
// as the environment's text.
std::optional<std::string> plugin_home(const HookSettings& settings);

// QEL_OVERRIDE_PKG_VERSION when set and non-empty, else the built version.
std::string package_version(const HookSettings& settings);

}  // namespace vrim
