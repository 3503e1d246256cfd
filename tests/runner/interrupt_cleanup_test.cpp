#include "interrupt_cleanup.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "build_paths.h"
#include "child_runner.h"
#include "extras/child_extras.h"
#include "temp_dir.h"

namespace runner {
namespace {

// A signal (on Windows, Ctrl-Break) at a random moment of a process that
// makes directories and starts children (which make their own) on two
// threads: once the
// clean-up has begun, nothing is made or started any more, so the process
// ends by the signal with nothing left in its temporary folder.
TEST(CleanUpOnSignalsTest, LeavesNothingWhateverTheProcessWasDoing) {
  constexpr int SIGNALS = 40;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(2, 60);
  const TempDir tmpdir("churn-tmp-");
  for (int i = 0; i < SIGNALS; ++i) {
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    SCOPED_TRACE("signal " + std::to_string(i) + " after " + std::to_string(delay.count()) + " ms");
    ChildRequest request;
    request.program = CHURN_EXECUTABLE;
    request.time_limit = std::chrono::seconds(30);
#ifdef _WIN32
    // It sends itself Ctrl-Break: nothing else can reach it with a console
    // event. The system then ends it with STATUS_CONTROL_C_EXIT.
    request.arguments = {std::to_string(delay.count())};
    request.environment.set("TMP", tmpdir.path().string());
    request.environment.set("TEMP", tmpdir.path().string());
    const ChildResult result = run_child(request);
    if (result.status.code() == 3) GTEST_SKIP() << "no console event can be sent here";
    EXPECT_EQ(result.status.debug(), "exit status: 0xc000013a") << result.stderr_bytes;
#else
    request.environment.set("TMPDIR", tmpdir.path().string());
    const auto start = std::chrono::steady_clock::now();
    extras(request).posix.interrupt = PosixSetUp::Interrupt{
        SIGTERM, [&] { return std::chrono::steady_clock::now() - start >= delay; }};
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.status.debug(), "signal: 15 (SIGTERM)") << result.stderr_bytes;
#endif
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmpdir.path())) {
      left.push_back(entry.path().filename().string());
      std::filesystem::remove_all(entry.path());
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << left.size() << ", " << left.front();
  }
}

}  // namespace
}  // namespace runner
