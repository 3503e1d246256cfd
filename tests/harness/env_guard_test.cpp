/*
 * Checks that EnvGuard sets its three variables and puts the earlier state back, also when guards
 * nest or a failed check unwinds the frame. The tests write the starting state with set_raw_env,
 * open a scope holding the guard, read with raw_env inside it, and read again once the scope has
 * closed. The fixture supplies the home and root paths, and the last test also watches ENV_LOCK
 * from a second thread.
 */
#include "env_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "checks.h"
#include "hook_invocation.h"
#include "temp_home.h"
#include "test_helpers.h"
#include "text.h"

namespace harness {
namespace {

namespace fs = std::filesystem;
using harness_tests::failure_message;
using harness_tests::raw_env;
using harness_tests::SavedEnvironment;
using harness_tests::set_raw_env;
using Text = std::optional<std::string>;

constexpr const char* HOME_VAR = "QEL_HOME";
constexpr const char* ROOT_VAR = "CLAUDE_PLUGIN_ROOT";
constexpr const char* VERSION_VAR = "QEL_OVERRIDE_PKG_VERSION";

class EnvGuardTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: root_ needs the path of tmp_, and
  // saved_ outlives both.
  const SavedEnvironment saved_{HOME_VAR, ROOT_VAR, VERSION_VAR};
  const TempHome tmp_;
  // Distinct from the home, so that a guard that swaps the two shows it.
  const fs::path root_ = tmp_.path() / "root";
};

// The three variables as the guard finds them, the version it is given, what
// each holds while it is in force and after it is released.
struct GuardCase {
  const char* name;
  Text home_before, root_before, version_before;
  Text version_given;
  Text version_during;
  Text home_after, root_after, version_after;
};

TEST_F(EnvGuardTest, SetsTheVariablesAndPutsBackWhatWasThere) {
  const Text none;
  // In the row with bytes that are not UTF-8, env_text gives the guard no text for "/old/\xFF", so
  // nothing is saved and the release removes QEL_HOME: home_after is none.
  const GuardCase cases[] = {
      {"all unset", none, none, none, "9.9.9", "9.9.9", none, none, none},
      {"all set", "/old/home", "/old/root", "1.2.3", "9.9.9", "9.9.9", "/old/home", "/old/root",
       "1.2.3"},
      {"empty texts come back empty", "", "", "", "9.9.9", "9.9.9", "", "", ""},
#ifndef _WIN32  // Windows holds UTF-16: bytes that are not UTF-8 cannot be set there
      {"values that are not UTF-8 are removed after", "/old/\xFF", "\xC3", "9.9.\x80", "9.9.9",
       "9.9.9", none, none, none},
#endif
      {"mixed", none, "", "1.2.3", "9.9.9", "9.9.9", none, "", "1.2.3"},
      {"without a version the variable is absent during", "/old/home", none, "1.2.3", none, none,
       "/old/home", none, "1.2.3"},
      {"without a version, unset stays unset", none, none, none, none, none, none, none, none},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_raw_env(HOME_VAR, c.home_before);
    set_raw_env(ROOT_VAR, c.root_before);
    set_raw_env(VERSION_VAR, c.version_before);
    {
      // The inner block ends the guard's life before the three checks of the values after it.
      const EnvGuard guard(tmp_.path(), root_, c.version_given);
      EXPECT_EQ(raw_env(HOME_VAR), tmp_.path().string());
      EXPECT_EQ(raw_env(ROOT_VAR), root_.string());
      EXPECT_EQ(raw_env(VERSION_VAR), c.version_during);
    }
    EXPECT_EQ(raw_env(HOME_VAR), c.home_after);
    EXPECT_EQ(raw_env(ROOT_VAR), c.root_after);
    EXPECT_EQ(raw_env(VERSION_VAR), c.version_after);
  }
}

TEST_F(EnvGuardTest, NestedGuardRestoresTheOuterGuardsValues) {
  set_raw_env(HOME_VAR, "/old/home");
  set_raw_env(ROOT_VAR, std::nullopt);
  set_raw_env(VERSION_VAR, "1.2.3");
  {
    const EnvGuard outer(tmp_.path(), root_, "9.9.9");
    {
      // The inner guard saves what the outer one set, such as "9.9.9", and its release sets that
      // again, not "1.2.3".
      const EnvGuard inner("/inner/home", "/inner/root", std::nullopt);
      EXPECT_EQ(raw_env(HOME_VAR), "/inner/home");
      EXPECT_EQ(raw_env(ROOT_VAR), "/inner/root");
      EXPECT_EQ(raw_env(VERSION_VAR), std::nullopt);
    }
    EXPECT_EQ(raw_env(HOME_VAR), tmp_.path().string());
    EXPECT_EQ(raw_env(ROOT_VAR), root_.string());
    EXPECT_EQ(raw_env(VERSION_VAR), "9.9.9");
  }
  EXPECT_EQ(raw_env(HOME_VAR), "/old/home");
  EXPECT_EQ(raw_env(ROOT_VAR), std::nullopt);
  EXPECT_EQ(raw_env(VERSION_VAR), "1.2.3");
}

// Whether another thread can take ENV_LOCK right now (a thread may not try
// a std::mutex it holds itself).
bool lock_is_free() {
  bool taken = false;
  // The join comes before the return, so taken is settled when read, and a lock won here is
  // already given back.
  std::thread([&] {
    taken = ENV_LOCK.try_lock();
    if (taken) ENV_LOCK.unlock();
  }).join();
  return taken;
}

TEST_F(EnvGuardTest, FailedCheckInTheFrameStillRestoresRemovesAndUnlocks) {
  set_raw_env(HOME_VAR, "/old/home");
  set_raw_env(ROOT_VAR, std::nullopt);
  set_raw_env(VERSION_VAR, "");
  // Declared outside the lambda, home and held_during can still be read after the failure has
  // unwound its locals.
  fs::path home;
  bool held_during = false;
  const auto message = failure_message([&] {
    const auto lock = lock_env();
    const TempHome tmp;
    home = tmp.path();
    const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);
    held_during = !lock_is_free();
    // This check is meant to fail: the guard has just set QEL_HOME, so the throw releases guard,
    // tmp and lock, in that order.
    SUITE_ASSERT(raw_env(HOME_VAR) == std::nullopt);
  });
  EXPECT_EQ(message, "assertion failed: raw_env(HOME_VAR) == std::nullopt");
  EXPECT_TRUE(held_during);
  EXPECT_EQ(raw_env(HOME_VAR), "/old/home");
  EXPECT_EQ(raw_env(ROOT_VAR), std::nullopt);
  EXPECT_EQ(raw_env(VERSION_VAR), "");
  // fs::exists is false for an empty path too, so the next check means something only if home was
  // assigned.
  EXPECT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(lock_is_free());
  // The next test's frame goes on as if nothing had happened.
  const auto lock = lock_env();
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace harness
