// The child runner on Windows, against the Windows build of `probe`. The
// rows of child_runner_test.cpp that need a POSIX facility (signals,
// process groups, descriptors, umask, resource limits, another user, a
// tracer, /dev/full) have no counterpart here; these are the rest, and the
// Windows-only ones: the job object, NTSTATUS, the environment block.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_runner.h"
#include "exit_status.h"
#include "temp_dir.h"

namespace support {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The mode travels in PROBE_MODE, which the probe reads to pick its behaviour. The 20 s limit is a
// backstop: a child that hangs ends as timed out and fails the test instead of blocking the run.
ChildRequest probe(const std::string& mode) {
  ChildRequest request;
  request.program = PROBE_EXECUTABLE;
  request.environment.set("PROBE_MODE", mode);
  request.time_limit = 20s;
  return request;
}

// Reads the process id from output that begins with the prefix: "grandchild 4312\n" gives 4312,
// since stoul stops at the first non-digit. 0 means the line is missing, so callers check for it
// before they use the id.
unsigned long grandchild_of(const ChildResult& result) {
  const std::string prefix = "grandchild ";
  if (result.stdout_bytes.rfind(prefix, 0) != 0) return 0;
  return std::stoul(result.stdout_bytes.substr(prefix.size()));
}

// Whether process `pid` has ended (or never was): waits up to `patience`.
bool ended(unsigned long pid, std::chrono::milliseconds patience) {
  // SYNCHRONIZE is the right that a wait needs. A process that cannot be opened counts as ended.
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool done =
      ::WaitForSingleObject(process, static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return done;
}

// Clean-up for a failed expectation, so that a surviving grandchild does not outlast the test; one
// that cannot be opened is skipped.
void end_process(unsigned long pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

TEST(ExitStatusTest, EachExitCodeHasOneRendering) {
  // The rows sit on both sides of the rule that top bits 11 mark a crash: 0x7fffffff has 01 and
  // keeps its number, 0xC0000005 has 11 and has no code.
  const struct {
    std::uint32_t exit_code;
    std::optional<int> code;
    const char* text;
  } cases[] = {
      {0, 0, "exit status: 0"},
      {3, 3, "exit status: 3"},
      {255, 255, "exit status: 255"},
      {0x7fffffff, 0x7fffffff, "exit status: 2147483647"},
      {0xC0000005, std::nullopt, "exit status: 0xc0000005"},
      {0xC00000FD, std::nullopt, "exit status: 0xc00000fd"},
      {0xC0000409, std::nullopt, "exit status: 0xc0000409"},
  };
  for (const auto& c : cases) {
    const ExitStatus status = ExitStatus::from_exit_code(c.exit_code);
    EXPECT_EQ(status.code(), c.code) << c.text;
    EXPECT_EQ(status.signal(), std::nullopt) << c.text;
    // An absent code compares unequal to 0, so the crash rows expect no success.
    EXPECT_EQ(status.success(), c.code == 0) << c.text;
    EXPECT_EQ(status.debug(), c.text);
  }
}

// A crash still counts as kExited: it shows in the status alone, where 0xc0000005, an access
// violation, yields no exit code.
TEST(RunChildTest, CrashShowsItsStatusInHexadecimal) {
  const ChildResult result = run_child(probe("crash"));
  EXPECT_EQ(result.ending, ChildEnding::kExited);
  EXPECT_EQ(result.status.debug(), "exit status: 0xc0000005");
  EXPECT_EQ(result.status.code(), std::nullopt);
}

TEST(RunChildTest, ChildGetsItsArgumentsAndTheChangedEnvironment) {
  ChildRequest request = probe("");
  // Removing the variable that was just set leaves the probe without a mode; it then reports its
  // arguments and environment as JSON and copies its input to stderr.
  request.environment.remove("PROBE_MODE");
  // Windows passes one command line, so a space, an empty argument, a quote and a trailing
  // backslash are cases where quoting can go wrong.
  request.arguments = {"one", "two words", "", "quote\"d", "back\\slash\\"};
  // One variable whatever the case: the last change wins, as spelt there.
  request.environment.set("probe_case", "first");
  request.environment.set("PROBE_CASE", "last");
  request.environment.set("Path", "C:\\nowhere");
  // The length is given because the text holds a NUL, at which the constructor without a length
  // would stop.
  request.input = std::string("in\0put", 6);
  const ChildResult result = run_child(request);
  ASSERT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  const json report = json::parse(result.stdout_bytes);
  std::vector<std::string> argv = report["argv"];
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"one", "two words", "", "quote\"d", "back\\slash\\"}));
  std::vector<std::string> matching;
  for (const std::string entry : report["environ"]) {
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name begins
    // with an equals sign.
    std::string name = entry.substr(0, entry.find('=', 1));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PROBE_CASE" || name == "PATH" || name == "PROBE_MODE") matching.push_back(entry);
  }
  // Sorting removes the dependence on block order; PROBE_CASE precedes Path, as 'R' sorts before
  // 'a'. A second spelling of a name or a surviving PROBE_MODE would add an entry and fail the
  // comparison.
  std::sort(matching.begin(), matching.end());
  EXPECT_EQ(matching, (std::vector<std::string>{"PROBE_CASE=last", "Path=C:\\nowhere"}));
  EXPECT_EQ(result.stderr_bytes, std::string("in\0put", 6));
}

// A program whose path has a space and a character outside ASCII, with
// such arguments and values: all of it arrives as UTF-8 once converted back.
TEST(RunChildTest, PathsArgumentsAndValuesOutsideAsciiArriveWhole) {
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / std::filesystem::u8path("caf\xC3\xA9 probe");
  std::filesystem::create_directory(folder);
  const std::filesystem::path copy = folder / "probe.exe";
  std::filesystem::copy_file(PROBE_EXECUTABLE, copy);
  ChildRequest request;
  request.program = copy;
  request.environment.remove("PROBE_MODE");
  // The second argument is a single character beyond the 16-bit range, which UTF-16 holds as a
  // surrogate pair.
  request.arguments = {"\xE2\x82\xAC 5", "\xF0\x9F\x98\x80"};
  request.environment.set("PROBE_VALUE", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
  const ChildResult result = run_child(request);
  ASSERT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  const json report = json::parse(result.stdout_bytes);
  EXPECT_EQ(report["argv"],
            json::array({std::string(reinterpret_cast<const char*>(copy.u8string().c_str())),
                         "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80"}));
  bool found = false;
  for (const std::string entry : report["environ"]) {
    if (entry == "PROBE_VALUE=gr\xC3\xBC\xC3\x9F \xE2\x82\xAC") found = true;
  }
  EXPECT_TRUE(found) << result.stdout_bytes;
}

TEST(RunChildTest, ChildFloodingBothStreamsBeforeReadingItsInputDoesNotDeadlock) {
  // 5 MiB on each stream and 3 MiB of input exceed what a pipe usually buffers, so a runner that
  // wrote the input first, or drained one stream before the other, would hang until the limit.
  constexpr std::size_t FLOOD = 5 << 20;
  ChildRequest request = probe("flood");
  request.environment.set("PROBE_FLOOD_BYTES", std::to_string(FLOOD));
  // The period of 23 shares no factor with power-of-two block sizes, so a lost or swapped block
  // changes the text.
  for (std::size_t i = 0; i < (3u << 20); ++i) request.input += static_cast<char>('a' + i % 23);
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.ending, ChildEnding::kExited);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug();
  // Comparing inside EXPECT_TRUE keeps megabytes out of the failure message; the size is printed
  // instead.
  EXPECT_TRUE(result.stdout_bytes == std::string(FLOOD, 'o') + request.input)
      << "stdout holds " << result.stdout_bytes.size() << " bytes";
  EXPECT_TRUE(result.stderr_bytes == std::string(FLOOD, 'e'))
      << "stderr holds " << result.stderr_bytes.size() << " bytes";
}

TEST(RunChildTest, StreamsBeyondTheCaptureLimitAreCountedToTheEndButNotKept) {
  constexpr std::size_t FLOOD = 3 << 20;
  constexpr std::size_t LIMIT = 1 << 20;
  ChildRequest request = probe("flood");
  request.environment.set("PROBE_FLOOD_BYTES", std::to_string(FLOOD));
  request.input = "tail";
  // What exceeds the limit must still be read, or the child would block on a full pipe and not
  // exit with 0.
  request.capture_limit = LIMIT;
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug();
  // The first 1048576 bytes are kept, so the echoed "tail" shows up in the count alone: 3145728 +
  // 4 = 3145732.
  EXPECT_TRUE(result.stdout_bytes == std::string(LIMIT, 'o'));
  EXPECT_TRUE(result.stderr_bytes == std::string(LIMIT, 'e'));
  EXPECT_EQ(result.stdout_total, FLOOD + 4);
  EXPECT_EQ(result.stderr_total, FLOOD);
}

TEST(RunChildTest, ChildThatExitsWithoutReadingItsInputYieldsItsStatus) {
  ChildRequest request = probe("exit-at-once");
  request.environment.set("PROBE_EXIT_CODE", "3");
  // 4 MiB does not fit a pipe of usual size, so input is still unwritten when the child exits; the
  // broken write must not hide exit code 3.
  request.input = std::string(4 << 20, 'x');
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.ending, ChildEnding::kExited);
  EXPECT_EQ(result.status.debug(), "exit status: 3");
  EXPECT_EQ(result.stdout_bytes, "exiting without reading\n");
}

// The job holds the child and what it starts: at the bound both die.
TEST(RunChildTest, TimeLimitKillsTheChildAndItsGrandchildThroughTheJob) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting for descendants" : "not waiting for descendants");
    ChildRequest request = probe("hang");
    request.time_limit = 2s;
    if (wait) request.settle_time = 1s;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, ChildEnding::kTimedOut);
    EXPECT_EQ(result.status.debug(), "exit status: 1");
    const unsigned long grandchild = grandchild_of(result);
    // Without this check a missing id would pass below, as process 0 cannot be opened and so
    // counts as ended.
    ASSERT_NE(grandchild, 0u) << "the grandchild did not start within the time limit";
    EXPECT_TRUE(ended(grandchild, 5s)) << "grandchild " << grandchild << " outlived the bound";
    end_process(grandchild);
  }
}

TEST(RunChildTest, ChildThatNeverEndsIsKilledAtTheDeadline) {
  for (const char* mode : {"stall", "close-and-stall"}) {
    SCOPED_TRACE(mode);
    ChildRequest request = probe(mode);
    request.time_limit = 500ms;
    // The settle time is longer than the time limit, yet the 500 ms bound must still decide the
    // ending.
    request.settle_time = 1s;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, ChildEnding::kTimedOut);
  }
}

// After the child exited and its streams ended, the call waits the settle
// time for the job to empty, and kills what is still in it then; a process
// holding the child's output keeps the call going to the bound.
TEST(RunChildTest, ProcessesTheChildLeavesBehindSettleOrAreKilled) {
  const TempDir dir;
  // The holder is reported through kLeftRunning with left_behind false; the escaper ends as
  // kExited and has the flag set instead.
  const struct {
    const char* mode;
    ChildEnding ending;
    bool left_behind;
  } cases[] = {
      {"leave-late", ChildEnding::kExited, false},
      {"leave-holder", ChildEnding::kLeftRunning, false},
      {"leave-escaper", ChildEnding::kExited, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::filesystem::path made = dir.path() / c.mode;
    ChildRequest request = probe(c.mode);
    request.environment.set("PROBE_FILE", made.string());
    request.time_limit = 3s;
    request.settle_time = 1500ms;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, c.ending);
    EXPECT_EQ(result.left_behind, c.left_behind);
    EXPECT_EQ(result.status.debug(), "exit status: 0");
    const unsigned long grandchild = grandchild_of(result);
    ASSERT_NE(grandchild, 0u) << result.stdout_bytes;
    EXPECT_TRUE(ended(grandchild, 5s)) << "grandchild " << grandchild << " outlived the call";
    // The file is the proof that the call waited long enough; the holder row is exempt, as its
    // ending is not kExited.
    if (c.ending == ChildEnding::kExited) {
      EXPECT_TRUE(std::filesystem::exists(made)) << "returned before the grandchild ended";
    }
    end_process(grandchild);
  }
}

TEST(RunChildTest, ProgramThatCannotBeStartedThrowsNamingTheCall) {
  const TempDir dir;
  for (const std::filesystem::path& program : {dir.path() / "missing.exe", dir.path()}) {
    SCOPED_TRACE(program.string());
    ChildRequest request;
    request.program = program;
    try {
      run_child(request);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      // The trailing space requires the call's name to be followed by more text, not to end the
      // message.
      EXPECT_NE(std::string(error.what()).find("CreateProcessW "), std::string::npos)
          << error.what();
    }
  }
}

TEST(TempDirTest, IsEmptyUnderTheTemporaryFolderAndRemovedWithItsContents) {
  std::filesystem::path path;
  {
    const TempDir dir("support-test-");
    path = dir.path();
    EXPECT_EQ(path, std::filesystem::temp_directory_path() / path.filename());
    EXPECT_EQ(path.filename().string().rfind("support-test-", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(path));
    std::filesystem::create_directory(path / "inner");
    // The temporary stream closes at the end of this statement; a file still open could block the
    // folder's removal on Windows.
    std::ofstream(path / "inner" / "file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace support
