// run_hook_check against `probe`, which this executable is built to run as
// the tool: by default the probe writes one JSON line describing its
// arguments, environment and working directory on stdout, then echoes its
// whole standard input on stderr once it has seen end of input.
#include "hook_invocation.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks.h"
#include "runner/runner_facilities.h"
#include "sentinel_file.h"
#include "temp_home.h"
#include "test_helpers.h"

namespace harness {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using harness_tests::failure_message;
using harness_tests::SavedEnvironment;
using harness_tests::set_raw_env;
using Values = std::vector<std::string>;
using std::string_literals::operator""s;

// What a tool that outlives its bound is killed with, as the message names it.
#ifdef _WIN32
const std::string KILLED_WITH = "every process of its job object";
#else
const std::string KILLED_WITH = "its process group";
#endif

constexpr const char* REMOVED[] = {"VRIM_ECHO_COMMUNE", "VRIM_SESSION_ID", "VRIM_HANDOFF_CHILD",
                                   "VRIM_SKIP_RESUME"};

// What the probe reported: its arguments, each environment entry's values by
// name (a name given twice would show two values), and its working directory.
struct Report {
  Values argv;
  std::map<std::string, Values> env;
  std::string cwd;

  Values values(const std::string& name) const {
    const auto found = env.find(name);
    return found == env.end() ? Values{} : found->second;
  }
};

Report parse_report(const std::string& stdout_bytes) {
  const json value = json::parse(stdout_bytes);
  Report report;
  report.argv = value.at("argv").get<Values>();
  for (const std::string& entry : value.at("environ").get<Values>()) {
    const std::size_t equals = entry.find('=');
    report.env[entry.substr(0, equals)].push_back(
        equals == std::string::npos ? std::string() : entry.substr(equals + 1));
  }
  report.cwd = value.at("cwd").get<std::string>();
  return report;
}

class HookInvocationTest : public ::testing::Test {
 protected:
  // Runs the probe; a check that ends the run ends this test with its message.
  CapturedOutput run(std::string_view payload, const ExtraVariables& extra = {}) const {
    try {
      return run_hook_check(home_.path(), payload, extra);
    } catch (const CheckFailure& failure) {
      throw std::runtime_error("run_hook_check ended the test: " + failure.message);
    }
  }

  // Runs the probe in its reporting mode and reads its report.
  Report report(const ExtraVariables& extra = {}) const {
    const CapturedOutput output = run("{}", extra);
    EXPECT_EQ(output.status.code(), 0) << output.status.debug() << " " << output.stderr_bytes;
    return parse_report(output.stdout_bytes);
  }

  // The suite process holds its own, different values for everything the
  // child's environment changes, and for a few variables that it keeps.
  void SetUp() override {
    for (const char* name : REMOVED) set_raw_env(name, "suite value");
    set_raw_env("QEL_HOME", "/suite/home");
    set_raw_env("CLAUDE_PLUGIN_ROOT", "/suite/root");
    set_raw_env("HOME", "/suite/user");
    set_raw_env("USERPROFILE", std::nullopt);
    set_raw_env("QEL_OVERRIDE_PKG_VERSION", "1.2.3");
    set_raw_env("QEL_TRAMPOLINE_GUARD", "0");
    set_raw_env("PROBE_UNRELATED", "kept = as is");
    set_raw_env("PROBE_EMPTY", "");
    set_raw_env("PROBE_MODE", std::nullopt);
    set_raw_env("PROBE_EXIT_CODE", std::nullopt);
  }

  const SavedEnvironment saved_{REMOVED[0],
                                REMOVED[1],
                                REMOVED[2],
                                REMOVED[3],
                                "QEL_HOME",
                                "CLAUDE_PLUGIN_ROOT",
                                "HOME",
                                "USERPROFILE",
                                "QEL_OVERRIDE_PKG_VERSION",
                                "QEL_TRAMPOLINE_GUARD",
                                "PROBE_UNRELATED",
                                "PROBE_EMPTY",
                                "PROBE_MODE",
                                "PROBE_EXIT_CODE"};
  const TempHome home_;
};

TEST_F(HookInvocationTest, ChildRunsHookCheckInTheHomeWithTheToolsVariablesPinned) {
  const Report r = report();
  const Values home{home_.path().string()};
  ASSERT_EQ(r.argv.size(), 2u);
  EXPECT_EQ(r.argv[1], "hook-check");
  EXPECT_EQ(r.values("QEL_HOME"), home);
  EXPECT_EQ(r.values("CLAUDE_PLUGIN_ROOT"), home);
  EXPECT_EQ(r.values("HOME"), home);
  EXPECT_EQ(r.values("USERPROFILE"), home);
  EXPECT_EQ(r.values("QEL_OVERRIDE_PKG_VERSION"), Values{"9.9.9"});
  EXPECT_EQ(r.values("QEL_TRAMPOLINE_GUARD"), Values{"1"});
  for (const char* name : REMOVED) EXPECT_EQ(r.values(name), Values{}) << name;
  EXPECT_EQ(r.values("PROBE_UNRELATED"), Values{"kept = as is"});
  EXPECT_EQ(r.values("PROBE_EMPTY"), Values{""});
  EXPECT_EQ(r.cwd, fs::current_path().string());
}

struct ExtraCase {
  const char* name;
  ExtraVariables extra;
  // Each name's values in the child, where "<home>" stands for the home.
  std::map<std::string, Values> expected;
};

TEST_F(HookInvocationTest, ExtraVariablesComeLastAndTheLastPairWins) {
  const ExtraCase cases[] = {
      {"echo guard set again",
       {{"VRIM_ECHO_COMMUNE", "1"}},
       {{"VRIM_ECHO_COMMUNE", {"1"}},
        {"VRIM_SESSION_ID", {}},
        {"VRIM_HANDOFF_CHILD", {}},
        {"VRIM_SKIP_RESUME", {}},
        {"CLAUDE_PLUGIN_ROOT", {"<home>"}}}},
      {"plugin home overridden",
       {{"QEL_HOME", "/other/home"}},
       {{"QEL_HOME", {"/other/home"}}, {"CLAUDE_PLUGIN_ROOT", {"<home>"}}, {"HOME", {"<home>"}}}},
      {"pinned values replaced",
       {{"QEL_OVERRIDE_PKG_VERSION", "2.0.0"}, {"QEL_TRAMPOLINE_GUARD", ""}},
       {{"QEL_OVERRIDE_PKG_VERSION", {"2.0.0"}}, {"QEL_TRAMPOLINE_GUARD", {""}}}},
      {"same name twice",
       {{"PROBE_TWICE", "first"}, {"PROBE_UNRELATED", "changed"}, {"PROBE_TWICE", "second"}},
       {{"PROBE_TWICE", {"second"}}, {"PROBE_UNRELATED", {"changed"}}}},
  };
  for (const ExtraCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Report r = report(c.extra);
    for (const auto& [name, values] : c.expected) {
      Values expected = values;
      for (std::string& value : expected) {
        if (value == "<home>") value = home_.path().string();
      }
      EXPECT_EQ(r.values(name), expected) << name;
    }
  }
}

TEST_F(HookInvocationTest, PayloadArrivesByteForByteThenEndOfInput) {
  const std::string payloads[] = {
      "",
      R"({"session_id":"s-1","tool_name":"Bash"})",
      "{\"text\":\"caf\xC3\xA9\"}\r\n\r\n",
      "{\"nul\":\"\0\"}"s,
      // Far more than a pipe holds, without a line end.
      "{\"pad\":\"" + std::string(3 << 20, 'p') + "\"}",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE("payload of " + std::to_string(payload.size()) + " bytes");
    const CapturedOutput output = run(payload);
    EXPECT_EQ(output.status.code(), 0) << output.status.debug();
    EXPECT_TRUE(output.stderr_bytes == payload)
        << "child read " << output.stderr_bytes.size() << " bytes";
  }
}

// Ends the process whose id follows "grandchild " in `report`, if any.
void kill_grandchild(const std::string& report) {
  const std::string prefix = "grandchild ";
  if (report.rfind(prefix, 0) != 0) return;
#ifdef _WIN32
  const HANDLE process = ::OpenProcess(
      PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(report.substr(prefix.size()))));
  if (process != nullptr) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
#else
  ::kill(std::stoi(report.substr(prefix.size())), SIGKILL);
#endif
}

// Whether this thread still blocks SIGPIPE (Windows has no signals).
bool sigpipe_blocked() {
#ifdef _WIN32
  return false;
#else
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
#endif
}

TEST_F(HookInvocationTest, ChildThatExitsWithoutReadingStillYieldsItsStatusAndOutput) {
  // The payload is far larger than a pipe holds, so writing it meets a
  // closed pipe whatever the timing.
  const CapturedOutput output =
      run(std::string(4 << 20, 'x'), {{"PROBE_MODE", "exit-at-once"}, {"PROBE_EXIT_CODE", "3"}});
  EXPECT_EQ(output.status.code(), 3);
  EXPECT_EQ(output.status.debug(), "exit status: 3");
  EXPECT_EQ(output.stdout_bytes, "exiting without reading\n");
  EXPECT_EQ(output.stderr_bytes, "");
  EXPECT_FALSE(sigpipe_blocked());
}

TEST_F(HookInvocationTest, NonZeroExitCodeIsReturnedNotAFailure) {
  const CapturedOutput output = run("{}", {{"PROBE_EXIT_CODE", "255"}});
  EXPECT_EQ(output.status.code(), 255);
  EXPECT_FALSE(output.status.success());
  EXPECT_EQ(parse_report(output.stdout_bytes).argv.size(), 2u);
  EXPECT_EQ(output.stderr_bytes, "{}");
}

TEST_F(HookInvocationTest, ChildThatNeverExitsEndsTheTestOnceTheTimeLimitPasses) {
  // This executable's suite configuration allows 3 s per run.
  const auto message = failure_message([&] {
    run_hook_check(home_.path(), "{}", {{"PROBE_MODE", "hang"}});
  });
  ASSERT_TRUE(message.has_value());
  const std::string expected =
      "vrim hook-check did not exit within 3 s and was killed with " + KILLED_WITH + "; stdout=";
  EXPECT_EQ(message->substr(0, expected.size()), expected) << *message;
  EXPECT_NE(message->find(" stderr="), std::string::npos) << *message;
}

// What the tool leaves behind when it exits. The run returns once the tool
// exited and its streams ended, after the processes it left had a moment to
// end (killed after it); one that holds a stream keeps the run going to the
// time limit, and one that changes the sentinel after the tool exited ends
// the test.
TEST_F(HookInvocationTest, ProcessesTheToolLeavesBehindSettleOrAreReported) {
  const fs::path late_file = home_.path() / "made-late";
  const std::string left_running =
      "vrim hook-check exited (exit status: 0) but left a process running after 3 s; it was "
      "killed; stdout=grandchild ";
  const struct {
    const char* name;
    const char* mode;
    fs::path file;                             // the file a late helper makes
    std::optional<std::string> message_start;  // absent: the run returns
    const char* delay_ms = "200";              // how long a late helper waits
  } cases[] = {
      {"a helper that ends in time", "leave-late", late_file, std::nullopt},
      // The settle time is half this build's bound of 3 s: a helper that
      // would record after 2 s is killed before it does.
      {"a helper that would record after the settle time", "leave-late",
       home_.path() / SENTINEL_FILE_NAME, std::nullopt, "2000"},
      {"a helper holding the output", "leave-holder", late_file, left_running},
      // Killed once its moment is over (without a subreaper it is not seen).
      {"a helper in a session of its own", "leave-escaper", late_file, std::nullopt},
      {"a helper that records late", "leave-late", home_.path() / SENTINEL_FILE_NAME,
       "a process that vrim hook-check left running changed last-seen-version.json after the "
       "tool exited; before: None after: Some(\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(c.file);
    const ExtraVariables extra = {
        {"PROBE_MODE", c.mode}, {"PROBE_FILE", c.file.string()}, {"PROBE_DELAY_MS", c.delay_ms}};
    std::optional<CapturedOutput> output;
    const auto message =
        failure_message([&] { output = run_hook_check(home_.path(), "{}", extra); });
    if (!c.message_start) {
      ASSERT_EQ(message, std::nullopt);
      if (std::string_view(c.mode) == "leave-late" && std::string_view(c.delay_ms) == "200") {
        EXPECT_TRUE(fs::exists(c.file)) << "returned before the tool's helper ended";
      } else if (std::string_view(c.mode) == "leave-late") {
        // Past the moment it would have made its file: it was killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.delay_ms)));
        EXPECT_FALSE(fs::exists(c.file)) << "the helper outlived the settle time";
      }
#ifndef _WIN32
      const pid_t grandchild = std::stoi(output->stdout_bytes.substr(11));
      if (runner::collects_orphans()) {
        EXPECT_NE(::kill(grandchild, 0), 0) << "the helper outlived the run";
      }
#endif
      kill_grandchild(output->stdout_bytes);
      continue;
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->substr(0, c.message_start->size()), *c.message_start) << *message;
  }
}

// A tool that prints a lot and hangs: the message quotes 64 KiB of it and
// says how much it left out, kept or not.
TEST_F(HookInvocationTest, HangingToolsLongOutputIsQuotedCut) {
  for (const std::size_t flood : {std::size_t{64} << 10, std::size_t{20} << 20}) {
    SCOPED_TRACE(std::to_string(flood) + " bytes");
    const auto message = failure_message([&] {
      run_hook_check(
          home_.path(), "{}",
          {{"PROBE_MODE", "flood-and-stall"}, {"PROBE_FLOOD_BYTES", std::to_string(flood)}});
    });
    ASSERT_TRUE(message.has_value());
    const std::string quoted = std::string(64 << 10, 'o');
    const std::string note =
        flood > quoted.size()
            ? "\xE2\x80\xA6[" + std::to_string(flood - quoted.size()) + " more bytes]"
            : "";
    EXPECT_TRUE(*message == "vrim hook-check did not exit within 3 s and was killed with " +
                                KILLED_WITH + "; stdout=" + quoted + note + " stderr=")
        << message->size() << " bytes: " << message->substr(0, 200) << "..."
        << message->substr(message->size() - std::min<std::size_t>(message->size(), 200));
  }
}

// Standard output beyond the capture limit is not judged: the test ends,
// saying how much there was. Standard error is shown in messages only, so
// beyond the limit it is counted and cut, and ends nothing.
TEST_F(HookInvocationTest, StandardOutputBeyondTheCaptureLimitEndsTheTest) {
  // This executable's suite configuration keeps 8 MiB of each stream. The
  // probe floods both, then echoes its input on stdout.
  constexpr std::size_t LIMIT = 8 << 20;
  const struct {
    const char* name;
    std::size_t out;
    std::size_t err;
    std::optional<std::string> message;  // absent: the run returns
  } cases[] = {
      {"both beyond", LIMIT + 1, LIMIT + 1,
       "vrim hook-check wrote more than 8 MiB on standard output (" + std::to_string(LIMIT + 3) +
           " bytes); the suite keeps no more of a stream and does not judge a cut one"},
      {"standard error beyond", 10, LIMIT + 65536, std::nullopt},
      {"both at the limit", LIMIT - 2, LIMIT, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedOutput> output;
    const auto message = failure_message([&] {
      output = run_hook_check(home_.path(), "{}",
                              {{"PROBE_MODE", "flood"},
                               {"PROBE_FLOOD_BYTES", std::to_string(c.out)},
                               {"PROBE_FLOOD_ERROR_BYTES", std::to_string(c.err)}});
    });
    EXPECT_EQ(message, c.message);
    if (!output) continue;
    EXPECT_TRUE(output->stdout_bytes == std::string(c.out, 'o') + "{}");
    EXPECT_TRUE(output->stderr_bytes == std::string(std::min(c.err, LIMIT), 'e'));
  }
}

}  // namespace
}  // namespace harness
