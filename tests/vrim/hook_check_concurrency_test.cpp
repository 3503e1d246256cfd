// Many `vrim hook-check` processes started together in one plugin home: the
// lock on the home lets exactly one of them show the primer.

#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

#include <barrier>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hook_process_fixture.h"
#ifdef _WIN32
#include <windows.h>

#include "extras/wine_share.h"
#include "runner/windows_text.h"
#endif

namespace vrim_tests {
namespace {

// Under Wine every process start costs much more: fewer rounds there.
#ifdef _WIN32
constexpr int ROUNDS = 3;
#else
constexpr int ROUNDS = SANITIZER_BUILD ? 6 : 20;
#endif
constexpr int CALLS_PER_ROUND = 16;

// Waits until `pid` is blocked reading its standard input, as far as
// /proc/<pid>/syscall tells. This is only a gate that makes the calls start
// their decisions together; where /proc does not tell, it returns at once
// (each call still gets its payload only once all have started).
void wait_until_reading_stdin([[maybe_unused]] runner::ProcessId pid) {
#ifdef __linux__
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return;
    if (line.rfind(reading, 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
#endif
}

// The states a home can be in when the calls start.
enum class Start { EMPTY_HOME, NO_HOME_YET, OLDER_VERSION_RECORDED };

class HookConcurrencyTest : public HookProcessTest {
 protected:
  // Starts CALLS_PER_ROUND calls in `home`, each blocked reading its input,
  // releases them together and returns what each printed. QEL_HOME says
  // `named` where it is given: another spelling of `home`.
  // `setup` is how each call is started, beyond the plugin home.
  std::vector<ChildResult> run_together(const fs::path& home, const std::string& named = {},
                                        const std::vector<std::string>& versions = {},
                                        const std::function<void(ChildRequest&)>& setup = {}) {
    // One thread per call: each starts its call, waits at the gate, then
    // writes the payload and drains the call to its end.
    std::barrier gate(CALLS_PER_ROUND);
    std::vector<ChildResult> results(CALLS_PER_ROUND);
    std::vector<std::string> errors(CALLS_PER_ROUND);
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS_PER_ROUND; ++i) {
      threads.emplace_back([&, i] {
        ChildRequest request = options(home);
        if (!named.empty()) request.environment.set("QEL_HOME", named);
        if (!versions.empty()) {
          request.environment.set("QEL_OVERRIDE_PKG_VERSION", versions[i % versions.size()]);
        }
        request.input = PAYLOAD;
        if (setup) setup(request);
        bool arrived = false;
        request.on_started = [&](runner::ProcessId pid) {
          wait_until_reading_stdin(pid);
          arrived = true;
          gate.arrive_and_wait();
        };
        try {
          results[i] = runner::run_child(request);
        } catch (const std::system_error& error) {
          errors[i] = error.what();
          if (!arrived) gate.arrive_and_drop();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");
    for (const ChildResult& result : results) {
      EXPECT_EQ(result.ending, runner::ChildEnding::EXITED);
    }
    return results;
  }
};

// How many of `results` showed the primer; each must have exited 0 with
// nothing on standard error and, if it wrote at all, written the primer.
int primers_among(const std::vector<ChildResult>& results) {
  int primers = 0;
  for (const ChildResult& result : results) {
    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    EXPECT_EQ(result.stderr_bytes, "");
    if (!result.stdout_bytes.empty()) {
      EXPECT_TRUE(is_primer_line(result.stdout_bytes));
      ++primers;
    }
  }
  return primers;
}

TEST_F(HookConcurrencyTest, SixteenCallsStartedTogetherShowThePrimerExactlyOnce) {
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    const Start start = static_cast<Start>(round % 3);
    const fs::path base = scratch() / ("round-" + std::to_string(round));
    const fs::path home = start == Start::NO_HOME_YET ? base / "not" / "yet" : base;
    fs::create_directories(base);
    if (start == Start::OLDER_VERSION_RECORDED) {
      std::ofstream(home / SENTINEL_NAME) << R"({"version":"9.9.8"})";
    }
    SCOPED_TRACE("round " + std::to_string(round));

    EXPECT_EQ(primers_among(run_together(home)), 1);
    expect_recorded_and_tidy(home);

    // Once recorded, a second crowd in the same home stays silent.
    if (round % 5 == 0) {
      for (const ChildResult& result : run_together(home)) {
        EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_EQ(result.stderr_bytes, "");
      }
      expect_recorded_and_tidy(home);
    }
  }
}

// Two plugin versions sharing a home, their first calls started together:
// each version's primer exactly once, and both on record after.
TEST_F(HookConcurrencyTest, CallsOfTwoVersionsStartedTogetherShowEachPrimerOnce) {
  const std::vector<std::string> versions = {"1.4", "1.5"};
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path home = scratch() / ("versions-" + std::to_string(round));
    fs::create_directories(home);
    const std::vector<ChildResult> results = run_together(home, {}, versions);
    std::map<std::string, int> shown;
    for (const ChildResult& result : results) {
      EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
      EXPECT_EQ(result.stderr_bytes, "");
      if (result.stdout_bytes.empty()) continue;
      const std::string context =
          nlohmann::json::parse(result.stdout_bytes)["hookSpecificOutput"]["additionalContext"];
      for (const std::string& version : versions) {
        if (context.find("<version>" + version + "</version>") != std::string::npos) {
          ++shown[version];
        }
      }
    }
    for (const std::string& version : versions) EXPECT_EQ(shown[version], 1) << version;
    // A second crowd of both stays silent.
    for (const ChildResult& result : run_together(home, {}, versions)) {
      EXPECT_EQ(result.stdout_bytes, "");
      EXPECT_EQ(result.stderr_bytes, "");
    }
  }
}

#ifndef _WIN32
// A crowd under a umask that takes the owner's own bits, as an ordinary
// user, in a home none of them has made yet: what the first of them makes
// (the home, the lock) is usable by the others at once, so each call ends
// silent or with the primer, never with an error line.
TEST_F(HookConcurrencyTest, SixteenCallsUnderAUmaskThatTakesTheOwnersBitsShowThePrimerOnce) {
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(scratch().c_str(), 65534, 65534), 0);
  }
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path home = scratch() / ("umask-" + std::to_string(round));
    EXPECT_EQ(primers_among(run_together(home, {}, {},
                                         [as_root](ChildRequest& request) {
                                           extras(request).posix.umask = 0777;
                                           if (as_root) extras(request).posix.run_as = 65534;
                                         })),
              1);
  }
}
#endif

#ifdef _WIN32
// A crowd in a home named in a form Windows parses, made by the first of
// them: still exactly one primer, and one home.
TEST_F(HookConcurrencyTest, SixteenCallsInAHomeOfEachWindowsFormShowThePrimerOnce) {
  const std::wstring base = scratch().wstring();
  const runner::WineShare share(L"vrim-crowd-" + std::to_wstring(::GetCurrentProcessId()));
  struct Row {
    const char* name;
    std::wstring named;  // QEL_HOME
    fs::path home;       // where the home is made
  };
  std::vector<Row> rows = {
      {"extended-length, not made yet", L"\\\\?\\" + base + L"\\a\\not\\yet",
       base + L"\\a\\not\\yet"},
      {"trailing dots and spaces", base + L"\\b\\home. .", base + L"\\b\\home"},
  };
  if (share.ready()) {
    rows.push_back({"UNC", share.unc() + L"\\c\\home", share.directory() / L"c" / L"home"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(primers_among(run_together(row.home, runner::from_wide(row.named))), 1);
    expect_recorded_and_tidy(row.home);
  }
}
#endif

}  // namespace
}  // namespace vrim_tests
