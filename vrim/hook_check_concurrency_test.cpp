// Many `vrim hook-check` processes started together in one plugin home: the
// lock on the home lets exactly one of them show the primer.

#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim::testing_support {
namespace {

constexpr int kRounds = SANITIZER_BUILD ? 6 : 20;
constexpr int kCallsPerRound = 16;

// Waits until `pid` is blocked reading its standard input, as far as
// /proc/<pid>/syscall tells. This is only a gate that makes the calls start
// their decisions together; where /proc does not tell, it returns at once.
void wait_until_reading_stdin(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return;
    if (line.rfind(reading, 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The states a home can be in when the calls start.
enum class Start { kEmptyHome, kNoHomeYet, kOlderVersionRecorded };

class HookConcurrencyTest : public HookProcessTest {
 protected:
  // Starts kCallsPerRound calls in `home`, each blocked reading its input,
  // releases them together and returns what each printed.
  std::vector<ChildResult> run_together(const fs::path& home) {
    std::vector<ChildProcess> calls;
    for (int i = 0; i < kCallsPerRound; ++i) {
      std::string error;
      calls.push_back(ChildProcess::start(options(home), error));
      EXPECT_TRUE(calls.back().started()) << error;
    }
    for (const ChildProcess& call : calls) wait_until_reading_stdin(call.pid());
    // Each payload fits in the pipe, so these writes return at once: the
    // calls see the end of their input within microseconds of each other.
    for (ChildProcess& call : calls) call.write_input_and_close(PAYLOAD);
    std::vector<ChildResult> results;
    for (ChildProcess& call : calls) results.push_back(call.finish());
    return results;
  }
};

TEST_F(HookConcurrencyTest, SixteenCallsStartedTogetherShowThePrimerExactlyOnce) {
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    const Start start = static_cast<Start>(round % 3);
    const fs::path base = scratch() / ("round-" + std::to_string(round));
    const fs::path home = start == Start::kNoHomeYet ? base / "not" / "yet" : base;
    fs::create_directories(base);
    if (start == Start::kOlderVersionRecorded) {
      std::ofstream(home / SENTINEL_NAME) << R"({"version":"9.9.8"})";
    }
    SCOPED_TRACE("round " + std::to_string(round));

    int primers = 0;
    for (const ChildResult& result : run_together(home)) {
      EXPECT_TRUE(result.exited_with(0)) << result.describe_status();
      EXPECT_EQ(result.err, "");
      if (!result.out.empty()) {
        EXPECT_TRUE(is_primer_line(result.out));
        ++primers;
      }
    }
    EXPECT_EQ(primers, 1);
    expect_recorded_and_tidy(home);

    // Once recorded, a second crowd in the same home stays silent.
    if (round % 5 == 0) {
      for (const ChildResult& result : run_together(home)) {
        EXPECT_TRUE(result.exited_with(0)) << result.describe_status();
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
      }
      expect_recorded_and_tidy(home);
    }
  }
}

}  // namespace
}  // namespace vrim::testing_support
