#include "hook_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "envelope.h"
#include "fd_io.h"
#include "home_lock.h"
#include "payload.h"
#include "primer.h"
#include "sentinel.h"

#ifndef VRIM_VERSION
#error "VRIM_VERSION must be defined by the build"
#endif

namespace vrim {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Whether the sentinel already records `version`; an unreadable sentinel is
// an error, since a primer shown now could not be recorded either.
struct Verdict {
  bool due = false;
  std::string error;
};

Verdict primer_verdict(const std::filesystem::path& home, std::string_view version) {
  const SentinelState state = read_sentinel(home);
  switch (state.kind) {
    case SentinelState::Kind::kUnreadable:
      return {false, state.error};
    case SentinelState::Kind::kPresent:
      return {!records_version(state.content, version), {}};
    case SentinelState::Kind::kMissing:
    case SentinelState::Kind::kOversized:
      break;
  }
  return {true, {}};
}

}  // namespace

HookSettings settings_from_environment() {
  HookSettings settings;
  settings.echo_commune = env_text("VRIM_ECHO_COMMUNE");
  settings.qel_home = env_text("QEL_HOME");
  settings.user_home = env_text("HOME");
  settings.version_override = env_text("QEL_OVERRIDE_PKG_VERSION");
  settings.built_version = VRIM_VERSION;
  return settings;
}

bool echo_guard_set(const HookSettings& settings) {
  return !settings.echo_commune.empty() && settings.echo_commune != "0";
}

std::optional<std::filesystem::path> plugin_home(const HookSettings& settings) {
  if (!settings.qel_home.empty()) return std::filesystem::path(settings.qel_home);
  if (!settings.user_home.empty()) return std::filesystem::path(settings.user_home) / ".qel";
  return std::nullopt;
}

std::string package_version(const HookSettings& settings) {
  return settings.version_override.empty() ? settings.built_version : settings.version_override;
}

HookOutcome hook_check(const HookSettings& settings, std::string_view payload, int stdout_fd) {
  if (echo_guard_set(settings)) return {};

  const PayloadReading reading = read_payload(payload);
  if (!reading.ok) return {false, "reading the payload: " + reading.error};
  if (reading.is_subagent) return {};

  const std::optional<std::filesystem::path> home = plugin_home(settings);
  if (!home) return {false, "locating the plugin home: neither QEL_HOME nor HOME is set"};
  const std::string version = package_version(settings);

  // The steady state: one small read, no lock, no write.
  Verdict verdict = primer_verdict(*home, version);
  if (!verdict.error.empty()) return {false, verdict.error};
  if (!verdict.due) return {};

  // The primer looks due. Decide again under the home's lock, so that of
  // several calls started together exactly one shows it.
  if (std::string error = ensure_home(*home); !error.empty()) return {false, error};
  std::string lock_error;
  const HomeLock lock = HomeLock::acquire(*home, settings.lock_patience, lock_error);
  if (!lock.held()) return {false, lock_error};
  verdict = primer_verdict(*home, version);
  if (!verdict.error.empty()) return {false, verdict.error};
  if (!verdict.due) return {};
  // A call killed between creating its temporary sentinel and renaming it
  // left that file; it never recorded, so its home comes this way again.
  remove_stale_temporaries(*home);

  if (const int error = write_all(stdout_fd, envelope_line(primer_text(version))); error != 0) {
    return {false, std::string("writing the primer to standard output: ") + std::strerror(error)};
  }
  if (std::string error = record_sentinel(*home, version); !error.empty()) return {false, error};
  return {true, {}};
}

}  // namespace vrim
