/*
 * Swaps three process-wide environment variables for the life of a guard and restores them when it
 * goes. The constructor reads the old values into optionals, then writes the new ones through
 * set_env and remove_env, which throw on refusal; the destructor goes through restore, which stays
 * silent. The guard takes no lock itself: a caller gets one from lock_env first and must hold it
 * until the guard is gone.
 */
#include "env_guard.h"

#include "checks.h"
#include "system.h"
#include "text.h"

namespace harness {

std::mutex ENV_LOCK;

std::unique_lock<std::mutex> lock_env() { return std::unique_lock<std::mutex>(ENV_LOCK); }

namespace {

constexpr const char* HOME_VARIABLE = "QEL_HOME";
constexpr const char* ROOT_VARIABLE = "CLAUDE_PLUGIN_ROOT";
constexpr const char* VERSION_VARIABLE = "QEL_OVERRIDE_PKG_VERSION";

// Restores one variable on release; never throws from a destructor, since a
// name that was set before can always be set again.
void restore(const char* name, const std::optional<std::string>& saved) noexcept {
  // This can run while a CheckFailure unwinds, and an exception leaving a noexcept function ends
  // the process.
  try {
    // Presence decides, not length: a saved empty text is set again, not removed.
    if (saved) {
      (void)sys::set_env(name, *saved);
    } else {
      (void)sys::remove_env(name);
    }
  } catch (...) {
  }
}

}  // namespace

std::optional<std::string> env_text(const char* name) { return sys::env_text(name); }

void set_env(const char* name, const std::string& value) {
  if (const std::optional<sys::SystemError> error = sys::set_env(name, value)) {
    SUITE_FAIL(std::string("failed to set ") + name + " to " + debug_quote(value) + ": " +
               error->text);
  }
}

void remove_env(const char* name) {
  if (const std::optional<sys::SystemError> error = sys::remove_env(name)) {
    SUITE_FAIL(std::string("failed to remove ") + name + ": " + error->text);
  }
}

EnvGuard::EnvGuard(const std::filesystem::path& plugin_home,
                   const std::filesystem::path& plugin_root,
                   std::optional<std::string_view> version)
    : saved_home_(env_text(HOME_VARIABLE)),
      saved_root_(env_text(ROOT_VARIABLE)),
      saved_version_(env_text(VERSION_VARIABLE)) {
  set_env(HOME_VARIABLE, plugin_home.string());
  set_env(ROOT_VARIABLE, plugin_root.string());
  if (version) {
    set_env(VERSION_VARIABLE, std::string(*version));
  } else {
    remove_env(VERSION_VARIABLE);
  }
}

EnvGuard::~EnvGuard() {
  restore(HOME_VARIABLE, saved_home_);
  restore(ROOT_VARIABLE, saved_root_);
  restore(VERSION_VARIABLE, saved_version_);
}

}  // namespace harness
