// run_child edges that run_hook_check's tests do not reach, against `probe`.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "temp_home.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

ChildRequest probe(const std::string& mode) {
  ChildRequest request;
  request.program = PROBE_EXECUTABLE;
  request.environment.set("PROBE_MODE", mode);
  return request;
}

TEST(RunChildTest, ChildFloodingBothStreamsBeforeReadingItsInputDoesNotDeadlock) {
  constexpr std::size_t FLOOD = 5 << 20;
  ChildRequest request = probe("flood");
  request.environment.set("PROBE_FLOOD_BYTES", std::to_string(FLOOD));
  for (std::size_t i = 0; i < (3u << 20); ++i) request.input += static_cast<char>('a' + i % 23);
  const ChildResult result = run_child(request);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug();
  // stdout: the flood, then the input echoed back once it was read.
  EXPECT_TRUE(result.stdout_bytes == std::string(FLOOD, 'o') + request.input)
      << "stdout holds " << result.stdout_bytes.size() << " bytes";
  EXPECT_TRUE(result.stderr_bytes == std::string(FLOOD, 'e'))
      << "stderr holds " << result.stderr_bytes.size() << " bytes";
}

TEST(RunChildTest, ChildKilledBySignalHasNoExitCode) {
  const ChildResult result = run_child(probe("kill-self"));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status.code(), std::nullopt);
  EXPECT_EQ(result.status.signal(), SIGKILL);
  EXPECT_FALSE(result.status.success());
  EXPECT_EQ(result.status.debug(), "signal: 9 (SIGKILL)");
}

// Reads what is left in `fd` until end of input, waiting at most `limit` for
// each chunk; false when the writing end is still open after that.
bool reaches_end_of_input(int fd, std::chrono::milliseconds limit) {
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

TEST(RunChildTest, TimeLimitKillsTheChildAndItsProcessGroup) {
  // The child and its grandchild inherit the writing end of this pipe (it is
  // not close-on-exec); it reaches end of input once both are gone.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  ChildRequest request = probe("hang");
  request.time_limit = 2s;
  const ChildResult result = run_child(request);
  ::close(held[1]);
  const bool gone = reaches_end_of_input(held[0], 10s);
  ::close(held[0]);

  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status.signal(), SIGKILL) << result.status.debug();
  // What the child wrote before it was killed is kept: the grandchild's pid.
  const std::string prefix = "grandchild ";
  ASSERT_EQ(result.stdout_bytes.substr(0, prefix.size()), prefix)
      << "the grandchild did not start within the time limit";
  const pid_t grandchild = std::stoi(result.stdout_bytes.substr(prefix.size()));
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived the time limit";
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(RunChildTest, ProgramThatCannotBeStartedThrowsNamingTheCall) {
  const TempHome dir;
  const std::filesystem::path not_executable = dir.path() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  const struct {
    std::filesystem::path program;
    std::errc error;
  } cases[] = {
      {dir.path() / "missing", std::errc::no_such_file_or_directory},
      {not_executable, std::errc::permission_denied},
      {dir.path(), std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    ChildRequest request;
    request.program = c.program;
    try {
      run_child(request);
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(c.error));
      EXPECT_NE(std::string(error.what()).find("posix_spawn " + c.program.string()),
                std::string::npos)
          << error.what();
    }
  }
}

TEST(EnvChangesTest, ChangedNamesReplaceEveryInheritedEntryAndNoOther) {
  EnvChanges changes;
  changes.set("A", "first");
  changes.remove("B");
  changes.set("C", "kept");
  changes.remove("C");
  changes.set("A", "last");
  changes.set("NEW", "");
  const char* base[] = {"A=1", "AB=2", "B=3", "A=4", "B", "BA=5", "C=6", "D=x=y", "=odd", nullptr};
  std::vector<std::string> applied = changes.apply(const_cast<char* const*>(base));
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::string>{"=odd", "A=last", "AB=2", "BA=5", "D=x=y", "NEW="}));
}

}  // namespace
}  // namespace harness
