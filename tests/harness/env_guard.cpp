#include "env_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "text.h"

namespace harness {

std::mutex ENV_LOCK;

std::unique_lock<std::mutex> lock_env() { return std::unique_lock<std::mutex>(ENV_LOCK); }

namespace {

constexpr const char* kHome = "QEL_HOME";
constexpr const char* kRoot = "CLAUDE_PLUGIN_ROOT";
constexpr const char* kVersion = "QEL_OVERRIDE_PKG_VERSION";

// Restores one variable on release; never throws from a destructor, since a
// name that was set before can always be set again.
void restore(const char* name, const std::optional<std::string>& saved) noexcept {
  if (saved) {
    ::setenv(name, saved->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    SUITE_FAIL(std::string("failed to set ") + name + " to " + debug_quote(value) + ": " +
               std::strerror(errno));
  }
}

void remove_env(const char* name) {
  if (::unsetenv(name) != 0) {
    SUITE_FAIL(std::string("failed to remove ") + name + ": " + std::strerror(errno));
  }
}

EnvGuard::EnvGuard(const std::filesystem::path& plugin_home,
                   const std::filesystem::path& plugin_root,
                   std::optional<std::string_view> version)
    : saved_home_(env_text(kHome)),
      saved_root_(env_text(kRoot)),
      saved_version_(env_text(kVersion)) {
  set_env(kHome, plugin_home.string());
  set_env(kRoot, plugin_root.string());
  if (version) {
    set_env(kVersion, std::string(*version));
  } else {
    remove_env(kVersion);
  }
}

EnvGuard::~EnvGuard() {
  restore(kHome, saved_home_);
  restore(kRoot, saved_root_);
  restore(kVersion, saved_version_);
}

}  // namespace harness
