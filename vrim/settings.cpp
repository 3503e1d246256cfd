/*
 * Gathers what a call takes from its process into one HookSettings value and answers questions
 * from it. The functions that fill the value read the environment; echo_guard_set, plugin_home and
 * package_version look only at the fields they are given.
 */
#include "settings.h"

#include "environment.h"
#include "file_system.h"
#include "sentinel.h"

#ifndef VRIM_VERSION
#error "VRIM_VERSION must be defined by the build"
#endif

namespace vrim {

HookSettings settings_from_environment() {
  HookSettings settings;
  settings.echo_commune = environment_text("VRIM_ECHO_COMMUNE");
  settings.qel_home = environment_text("QEL_HOME");
  settings.user_home = user_home_from_environment();
  // Looked up only when needed: it reads /etc/passwd or asks a directory
  // service, which the usual call should not pay for.
  if (settings.qel_home.empty() && settings.user_home.empty()) {
    // plugin_home tries the fields in this same order, so leaving this one empty in the usual case
    // changes no answer.
    settings.user_db_home = user_database_home();
  }
  settings.version_override = environment_text("QEL_OVERRIDE_PKG_VERSION");
  settings.built_version = VRIM_VERSION;
  return settings;
}

std::string version_from_environment() {
  // The fields left empty here are ones package_version does not look at.
  HookSettings settings;
  settings.version_override = environment_text("QEL_OVERRIDE_PKG_VERSION");
  settings.built_version = VRIM_VERSION;
  return package_version(settings);
}

bool echo_guard_set(const HookSettings& settings) {
  // The text is compared exactly, so "00" or "false" sets the guard too.
  return !settings.echo_commune.empty() && settings.echo_commune != "0";
}

std::optional<std::string> plugin_home(const HookSettings& settings) {
  if (!settings.qel_home.empty()) return settings.qel_home;
  if (!settings.user_home.empty()) return join_path(settings.user_home, ".qel");
  if (!settings.user_db_home.empty()) return join_path(settings.user_db_home, ".qel");
  return std::nullopt;
}

std::string package_version(const HookSettings& settings) {
  return settings.version_override.empty() ? settings.built_version : settings.version_override;
}

}  // namespace vrim
