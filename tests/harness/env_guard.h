// The test frame's process-wide lock and the guard over the three plugin
// variables of the suite process.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harness {

// Taken first and released last by every test, so that whole tests run one
// after another whatever the runner does: they change the process
// environment, which every child inherits. A test that fails while holding
// it releases it on unwinding; the next holder goes on as if nothing happened.
extern std::mutex ENV_LOCK;

[[nodiscard]] std::unique_lock<std::mutex> lock_env();

// Points QEL_HOME, CLAUDE_PLUGIN_ROOT and QEL_OVERRIDE_PKG_VERSION at a
// test's home and version, and puts back what was there when it is released.
// A variable that was unset, or whose value was not valid UTF-8, is removed
// again on release; one that held a text (the empty text too) gets it back.
class EnvGuard {
 public:
  // Saves all three variables before changing any. Without a version,
  // QEL_OVERRIDE_PKG_VERSION is removed for the guard's life. A variable the
  // platform refuses to set ends the test; those already changed stay so.
  EnvGuard(const std::filesystem::path& plugin_home, const std::filesystem::path& plugin_root,
           std::optional<std::string_view> version);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_root_;
  std::optional<std::string> saved_version_;
};

// A variable of the suite process as text: absent when unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

// Sets or removes a variable of the suite process; a refusal ends the test
// with a failure that names the variable, the value and the reason.
void set_env(const char* name, const std::string& value);
void remove_env(const char* name);

}  // namespace harness
