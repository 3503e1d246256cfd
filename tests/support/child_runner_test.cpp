// The child runner, against `probe`, on every system. The rows most tests
// need run everywhere; a row that rests on what one system has (signals,
// sessions, descriptors, a tracer on POSIX; the job object and NTSTATUS on
// Windows) is fenced off by system.
#include "child_runner.h"

#include <gtest/gtest.h>

#include "child_extras.h"
#ifdef _WIN32
#include <windows.h>

#include "windows_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "runner_facilities.h"
#include "temp_dir.h"
#ifndef _WIN32
#include "fd.h"
#include "syscall_tracer.h"
#endif

// The probe of a sanitizer build reserves more address space than any
// limit a test would set.
#if defined(__SANITIZE_ADDRESS__)
#define PROBE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBE_UNDER_ASAN 1
#endif
#endif
#ifndef PROBE_UNDER_ASAN
#define PROBE_UNDER_ASAN 0
#endif

namespace support {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace std::string_literals;

ChildRequest probe(const std::string& mode) {
  ChildRequest request;
  request.program = PROBE_EXECUTABLE;
  request.environment.set("PROBE_MODE", mode);
  request.time_limit = 20s;
  return request;
}

ProcessId grandchild_of(const ChildResult& result) {
  const std::string prefix = "grandchild ";
  if (result.stdout_bytes.rfind(prefix, 0) != 0) return -1;
  return std::stoll(result.stdout_bytes.substr(prefix.size()));
}

#ifdef _WIN32

// Whether process `pid` has ended (or never was), waiting up to `patience`.
bool ended(ProcessId pid, std::chrono::milliseconds patience) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  const bool done =
      ::WaitForSingleObject(process, static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return done;
}

void end_process(ProcessId pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

// How this system reports a write into a pipe whose reader is gone, and
// into a standard stream that is missing: the probe gives the error's
// number first, since Windows and Wine word the messages differently.
constexpr const char* BROKEN_PIPE = "error 232: ";  // ERROR_NO_DATA
constexpr const char* NO_STREAM = "error 6: ";      // ERROR_INVALID_HANDLE

#else

// Whether process `pid` has ended: it is gone, or a zombie that whoever
// adopted it has yet to reap (this process, once a subreaper, reaps only
// during a call that waits for descendants). Waits up to `patience`.
bool ended(ProcessId pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && line.compare(name_end, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void end_process(ProcessId pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

constexpr const char* BROKEN_PIPE = "Broken pipe\n";
constexpr const char* NO_STREAM = "Bad file descriptor\n";

#endif

// The exit status of a crash, as this system reports it.
#ifdef _WIN32
constexpr const char* CRASH = "exit status: 0xc0000005";
#else
constexpr const char* CRASH = "signal: 6 (SIGABRT)";
#endif

#ifdef _WIN32
TEST(ExitStatusTest, EachExitCodeHasOneRendering) {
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
    EXPECT_EQ(status.success(), c.code == 0) << c.text;
    EXPECT_EQ(status.debug(), c.text);
  }
}
#else
TEST(ExitStatusTest, EachWaitStatusHasOneRendering) {
  const struct {
    int wait_status;
    std::optional<int> code;
    std::optional<int> signal;
    const char* text;
  } cases[] = {
      {0, 0, std::nullopt, "exit status: 0"},
      {3 << 8, 3, std::nullopt, "exit status: 3"},
      {255 << 8, 255, std::nullopt, "exit status: 255"},
      {SIGKILL, std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, std::nullopt, SIGSEGV, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) {
    const ExitStatus status = ExitStatus::from_wait_status(c.wait_status);
    EXPECT_EQ(status.code(), c.code) << c.text;
    EXPECT_EQ(status.signal(), c.signal) << c.text;
    EXPECT_EQ(status.success(), c.code == 0) << c.text;
    EXPECT_EQ(status.debug(), c.text);
  }
}
#endif

// Arguments arrive as given, quotes and backslashes included; the
// environment is this process's own with the changes on top, the last
// change to a name winning. On Windows names differ only in case are one.
TEST(RunChildTest, ChildGetsItsArgumentsAndTheChangedEnvironment) {
  ChildRequest request = probe("");
  request.environment.remove("PROBE_MODE");
  request.arguments = {"one", "two words", "", "quote\"d", "back\\slash\\"};
  request.environment.set("probe_case", "first");
  request.environment.set("PROBE_CASE", "last");
  request.environment.set("PROBE_GONE", "set");
  request.environment.remove("PROBE_GONE");
  request.input = "in\0put"s;
  const ChildResult result = run_child(request);
  ASSERT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  const json report = json::parse(result.stdout_bytes);
  const std::vector<std::string> argv = report["argv"];
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), request.arguments);
  std::vector<std::string> seen;
  for (const std::string entry : report["environ"]) {
    std::string name = entry.substr(0, entry.find('=', 1));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.rfind("PROBE_", 0) == 0) seen.push_back(entry);
  }
  std::sort(seen.begin(), seen.end());
#ifdef _WIN32
  EXPECT_EQ(seen, (std::vector<std::string>{"PROBE_CASE=last"}));
#else
  EXPECT_EQ(seen, (std::vector<std::string>{"PROBE_CASE=last", "probe_case=first"}));
#endif
  EXPECT_EQ(result.stderr_bytes, "in\0put"s);
}

// A program whose path has a space and a character outside ASCII, with
// such arguments and values: all of it arrives as UTF-8.
TEST(RunChildTest, PathsArgumentsAndValuesOutsideAsciiArriveWhole) {
  const TempDir dir;
  const std::filesystem::path folder = dir.path() / std::filesystem::u8path("caf\xC3\xA9 probe");
  std::filesystem::create_directory(folder);
  const std::filesystem::path copy = folder / std::filesystem::path(PROBE_EXECUTABLE).filename();
  std::filesystem::copy_file(PROBE_EXECUTABLE, copy);
  ChildRequest request;
  request.program = copy;
  request.arguments = {"\xE2\x82\xAC 5", "\xF0\x9F\x98\x80"};
  request.environment.remove("PROBE_MODE");
  request.environment.set("PROBE_VALUE", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
  const ChildResult result = run_child(request);
  ASSERT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  const json report = json::parse(result.stdout_bytes);
  const std::u8string program = copy.u8string();
  EXPECT_EQ(report["argv"], json::array({std::string(program.begin(), program.end()),
                                         "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80"}));
  const std::vector<std::string> entries = report["environ"];
  EXPECT_NE(
      std::find(entries.begin(), entries.end(), "PROBE_VALUE=gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"),
      entries.end())
      << result.stdout_bytes;
}

TEST(RunChildTest, ChildFloodingBothStreamsBeforeReadingItsInputDoesNotDeadlock) {
  constexpr std::size_t FLOOD = 5 << 20;
  ChildRequest request = probe("flood");
  request.environment.set("PROBE_FLOOD_BYTES", std::to_string(FLOOD));
  for (std::size_t i = 0; i < (3u << 20); ++i) request.input += static_cast<char>('a' + i % 23);
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.ending, ChildEnding::EXITED);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug();
  // stdout: the flood, then the input echoed back once it was read.
  EXPECT_TRUE(result.stdout_bytes == std::string(FLOOD, 'o') + request.input)
      << "stdout holds " << result.stdout_bytes.size() << " bytes";
  EXPECT_TRUE(result.stderr_bytes == std::string(FLOOD, 'e'))
      << "stderr holds " << result.stderr_bytes.size() << " bytes";
  EXPECT_EQ(result.stdout_total, result.stdout_bytes.size());
  EXPECT_EQ(result.input_written, request.input.size());
}

TEST(RunChildTest, StreamsBeyondTheCaptureLimitAreCountedToTheEndButNotKept) {
  constexpr std::size_t FLOOD = 3 << 20;
  constexpr std::size_t LIMIT = 1 << 20;
  ChildRequest request = probe("flood");
  request.environment.set("PROBE_FLOOD_BYTES", std::to_string(FLOOD));
  request.input = "tail";
  request.capture_limit = LIMIT;
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.ending, ChildEnding::EXITED);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug();
  EXPECT_TRUE(result.stdout_bytes == std::string(LIMIT, 'o'));
  EXPECT_TRUE(result.stderr_bytes == std::string(LIMIT, 'e'));
  EXPECT_EQ(result.stdout_total, FLOOD + 4);
  EXPECT_EQ(result.stderr_total, FLOOD);
}

TEST(RunChildTest, ChildThatExitsWithoutReadingItsInputYieldsItsStatus) {
  ChildRequest request = probe("exit-at-once");
  request.environment.set("PROBE_EXIT_CODE", "3");
  request.input = std::string(4 << 20, 'x');
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.ending, ChildEnding::EXITED);
  EXPECT_EQ(result.status.debug(), "exit status: 3");
  EXPECT_EQ(result.stdout_bytes, "exiting without reading\n");
}

TEST(RunChildTest, CrashShowsHowTheChildEnded) {
  const ChildResult result = run_child(probe("crash"));
  EXPECT_EQ(result.ending, ChildEnding::EXITED);
  EXPECT_EQ(result.status.debug(), CRASH);
  EXPECT_EQ(result.status.code(), std::nullopt);
}

// At the bound the child and what it started die (its process group; its
// job), whether what it leaves is waited for or not.
TEST(RunChildTest, TimeLimitKillsTheChildAndItsGrandchild) {
  for (const bool settle : {false, true}) {
    SCOPED_TRACE(settle ? "with a settle time" : "without a settle time");
    ChildRequest request = probe("hang");
    request.time_limit = 2s;
    if (settle) request.settle_time = 1s;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, ChildEnding::TIMED_OUT);
#ifdef _WIN32
    EXPECT_EQ(result.status.debug(), "exit status: 1");
#else
    EXPECT_EQ(result.status.debug(), "signal: 9 (SIGKILL)");
#endif
    // What the child wrote before it was killed is kept: the grandchild's pid.
    const ProcessId grandchild = grandchild_of(result);
    ASSERT_GT(grandchild, 0) << "the grandchild did not start within the time limit";
    // Its parent died, so it is reaped by whoever adopted it, which may
    // take a moment.
    EXPECT_TRUE(ended(grandchild, 5s)) << "grandchild " << grandchild << " outlived the bound";
    end_process(grandchild);
  }
}

// A child that does not end by itself is killed at the deadline, whatever
// state it is in; one that closed its streams has still not exited. One
// whose write to a standard output nobody reads blocks is killed too.
TEST(RunChildTest, ChildThatNeverEndsIsKilledAtTheDeadline) {
  const struct {
    const char* mode;
    ChildStdout stdout_to;
  } cases[] = {
      {"stall", ChildStdout::PIPE},
      {"close-and-stall", ChildStdout::PIPE},
      {"print", ChildStdout::PIPE_FULL_NEVER_READ},
#ifndef _WIN32
      {"stop-self", ChildStdout::PIPE},
      {"print", ChildStdout::FIFO_FULL_NEVER_READ},
      {"print", ChildStdout::SOCKET_FULL_NEVER_READ},
      {"print", ChildStdout::TERMINAL_STOPPED},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildRequest request = probe(c.mode);
    extras(request).stdout_to = c.stdout_to;
    request.time_limit = 500ms;
    request.settle_time = 1s;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, ChildEnding::TIMED_OUT);
    EXPECT_EQ(result.stdout_bytes, "");
  }
}

// Whether `pid`, a child of this process, has exited and waits to be reaped.
// (On Windows a handle keeps a process's id; nothing to check.)
bool unreaped([[maybe_unused]] ProcessId pid) {
#ifdef _WIN32
  return false;
#else
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == static_cast<pid_t>(pid);
#endif
}

// What a child leaves behind after it exited. The call returns once the
// child exited and its streams ended; with a settle time, what it left then
// gets that long to end and is killed after it, wherever it went. Without a
// subreaper only those that stayed in the child's process group are seen (an
// ended one until whoever adopted it reaps it, which may take a moment): one
// that started a session of its own is neither waited for nor killed. A
// process holding the child's output keeps the call going to the deadline.
TEST(RunChildTest, ProcessesTheChildLeavesBehindSettleOrAreKilled) {
  const TempDir dir;
  const bool orphans = collects_orphans();
  const struct {
    const char* name;
    const char* mode;
    std::optional<std::chrono::milliseconds> settle;
    ChildEnding ending;
    bool left_behind;
    bool file_made;  // when the call returned
    bool killed;
  } cases[] = {
      {"a late helper ends within the settle time", "leave-late", 3s, ChildEnding::EXITED, false,
       true, true},
      {"a late helper outlasts a short settle time", "leave-late", 0ms, ChildEnding::EXITED, true,
       false, true},
      {"without a settle time a helper is left alone", "leave-late", std::nullopt,
       ChildEnding::EXITED, false, false, false},
      {"a helper holding the output", "leave-holder", 3s, ChildEnding::LEFT_RUNNING, false, false,
       true},
      {"a helper in a session of its own", "leave-escaper", 300ms, ChildEnding::EXITED, orphans,
       false, orphans},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path made = dir.path() / c.mode;
    std::filesystem::remove(made);
    ChildRequest request = probe(c.mode);
    request.environment.set("PROBE_FILE", made.string());
    // Without a subreaper an ended helper counts until whoever adopted it
    // reaps it, which some inits do only every 2 s.
    request.time_limit = orphans ? 2s : 6s;
    request.settle_time = c.settle;
    bool made_at_exit = true;
    int calls = 0;
    ProcessId child = 0;
    request.on_started = [&](ProcessId pid) { child = pid; };
    bool unreaped_at_exit = false;
    request.on_exited = [&] {
      made_at_exit = std::filesystem::exists(made);
      ++calls;
      unreaped_at_exit = unreaped(child);
    };
    const ChildResult result = run_child(request);
    // The exited child is kept unreaped while what it left is dealt with, so
    // that its process group's id is no other's when that group is
    // signalled; it is reaped before the call returns.
#ifndef _WIN32
    if (calls == 1) {
      EXPECT_TRUE(unreaped_at_exit);
    }
    EXPECT_FALSE(unreaped(child));
#endif

    EXPECT_EQ(result.ending, c.ending);
    EXPECT_EQ(result.left_behind, c.left_behind);
    EXPECT_EQ(result.status.debug(), "exit status: 0");
    EXPECT_EQ(calls, c.ending == ChildEnding::EXITED ? 1 : 0);
    if (calls == 1) {
      EXPECT_FALSE(made_at_exit);
    }
    EXPECT_EQ(std::filesystem::exists(made), c.file_made);
    const ProcessId grandchild = grandchild_of(result);
    ASSERT_GT(grandchild, 0) << result.stdout_bytes;
    if (c.killed) {
      // A subreaper or a job ends it before the call returns; an adopter
      // that reaps by itself later.
      EXPECT_TRUE(ended(grandchild, orphans ? 0ms : 5s))
          << "grandchild " << grandchild << " outlived the call";
    }
    end_process(grandchild);
  }
}

// A standard output the child cannot write: its write fails with the
// system's reason (on Windows its error number, then the message). A full pipe nobody reads is
// shown on POSIX by a non-blocking write (a blocking one would wait for ever): it fails with
// EAGAIN, not EPIPE, as the reading end stays open; the filler does not come
// back as the child's output.
TEST(RunChildTest, StandardOutputThatCannotBeWrittenFailsTheChildsWrite) {
  const struct {
    ChildStdout stdout_to;
    const char* mode;
    const char* stderr_bytes;
  } cases[] = {
      {ChildStdout::PIPE, "print", ""},
      {ChildStdout::PIPE_READ_CLOSED, "print", BROKEN_PIPE},
      {ChildStdout::CLOSED, "print", NO_STREAM},
#ifndef _WIN32
      {ChildStdout::DEV_FULL, "print", "No space left on device\n"},
      {ChildStdout::PIPE_FULL_NEVER_READ, "print-nonblocking",
       "Resource temporarily unavailable\n"},
      {ChildStdout::FIFO_FULL_NEVER_READ, "print-nonblocking",
       "Resource temporarily unavailable\n"},
      {ChildStdout::SOCKET_FULL_NEVER_READ, "print-nonblocking",
       "Resource temporarily unavailable\n"},
      {ChildStdout::TERMINAL_STOPPED, "print-nonblocking", "Resource temporarily unavailable\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_bytes);
    ChildRequest request = probe(c.mode);
    extras(request).stdout_to = c.stdout_to;
    const ChildResult result = run_child(request);
    const bool piped = c.stdout_to == ChildStdout::PIPE;
    EXPECT_EQ(result.ending, ChildEnding::EXITED);
    EXPECT_EQ(result.status.code(), piped ? 0 : 1) << result.status.debug();
    EXPECT_EQ(result.stdout_bytes, piped ? "printed\n" : "");
    EXPECT_EQ(result.stdout_total, result.stdout_bytes.size());
    EXPECT_EQ(result.stderr_bytes.rfind(c.stderr_bytes, 0), 0u) << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes.empty(), std::string_view(c.stderr_bytes).empty());
  }
}

// The input reaches the child through a pipe (at once or no sooner than
// asked for) or a file, and a closed standard input gives it nothing; the
// probe echoes what it read on stderr.
TEST(RunChildTest, ChildReadsItsInputFromWhatItAskedFor) {
  const struct {
    ChildStdin stdin_from;
    std::string input;
    std::chrono::milliseconds delay;
  } cases[] = {
      {ChildStdin::PIPE, "in\0put"s, 0ms},
      {ChildStdin::PIPE, "late", 300ms},
      {ChildStdin::PIPE, "", 300ms},
      {ChildStdin::FILE, "from a file\0\xff"s, 0ms},
      {ChildStdin::FILE, std::string(3 << 20, 'f'), 0ms},
      {ChildStdin::CLOSED, "", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.stdin_from)) + ", " +
                 std::to_string(c.input.size()) + " bytes, " + std::to_string(c.delay.count()) +
                 " ms");
    ChildRequest request = probe("");
    request.environment.remove("PROBE_MODE");
    extras(request).stdin_from = c.stdin_from;
    request.input = c.input;
    extras(request).input_delay = c.delay;
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = run_child(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.ending, ChildEnding::EXITED);
    EXPECT_EQ(result.status.code(), 0) << result.status.debug();
    EXPECT_TRUE(result.stderr_bytes == c.input) << result.stderr_bytes.size() << " bytes";
    EXPECT_GE(took, c.delay) << "end of input came before the delay";
  }
}

// A request this system cannot honour is refused before anything starts,
// saying why.
TEST(RunChildTest, RequestsThisSystemCannotHonourAreRefusedBeforeAnythingStarts) {
  std::vector<std::pair<std::string, ChildRequest>> refused;
  for (const ChildStdin stdin_from : {ChildStdin::CLOSED, ChildStdin::DIRECTORY}) {
    ChildRequest request = probe("");
    extras(request).stdin_from = stdin_from;
    request.input = "nowhere to go";
    refused.emplace_back("input for a child whose standard input is neither a pipe nor a file",
                         request);
  }
  ChildRequest delayed = probe("");
  extras(delayed).stdin_from = ChildStdin::FILE;
  extras(delayed).input_delay = 10ms;
  refused.emplace_back("an input delay for a child whose standard input is no pipe", delayed);
#ifdef _WIN32
  ChildRequest posix = probe("");
  extras(posix).posix.umask = 022;
  refused.emplace_back("a user, umask, limit, signal, terminal or tracer, which only POSIX sets up",
                       posix);
  ChildRequest full = probe("");
  extras(full).stdout_to = ChildStdout::DEV_FULL;
  refused.emplace_back("/dev/full, which only POSIX has", full);
#endif
  for (const auto& [reason, request] : refused) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(unsupported(request), reason);
    try {
      run_child(request);
      ADD_FAILURE() << "started";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), reason);
    }
  }
  EXPECT_EQ(unsupported(probe("")), std::nullopt);
}

TEST(RunChildTest, ProgramThatCannotBeStartedThrowsNamingTheCall) {
  const TempDir dir;
#ifdef _WIN32
  // A script renamed .exe, a truncated download or a binary for another
  // machine: the system's own text, whose "%1" the library's system
  // category cannot fill ("Unknown error code").
  const std::filesystem::path script = dir.path() / "script.exe";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  for (const std::filesystem::path& program : {dir.path() / "missing.exe", dir.path(), script}) {
    SCOPED_TRACE(program.string());
    ChildRequest request;
    request.program = program;
    try {
      run_child(request);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "CreateProcessW " + program.string() + ": " +
                    win32_message(static_cast<unsigned long>(error.code().value())));
      EXPECT_EQ(std::string(error.what()).find("Unknown error"), std::string::npos);
      if (program == script) {
        EXPECT_EQ(error.code().value(), ERROR_BAD_EXE_FORMAT);
      }
    }
  }
#else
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
      EXPECT_EQ(std::string(error.what()),
                "execve " + c.program.string() + ": " + std::make_error_code(c.error).message());
    }
  }
#endif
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
  std::vector<std::string> applied = changes.apply(const_cast<char* const*>(base), NameCase::EXACT);
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::string>{"=odd", "A=last", "AB=2", "BA=5", "D=x=y", "NEW="}));
}

#ifndef _WIN32

// What the child finds on descriptor 0, as the probe describes it: the
// kinds only POSIX hands a child.
TEST(RunChildTest, ChildGetsTheStandardInputItAskedFor) {
  const TempDir dir;
  const struct {
    ChildStdin stdin_from;
    std::string input;
    std::chrono::milliseconds delay;
    const char* stdout_bytes;
    std::string stderr_bytes;
  } cases[] = {
      {ChildStdin::PIPE, "in\0put"s, 0ms, "pipe\n", "in\0put"s},
      {ChildStdin::PIPE_NON_BLOCKING, "late payload", 1000ms, "pipe non-blocking, empty at first\n",
       "late payload"},
      {ChildStdin::FILE, "a file", 0ms, "other\n", "a file"},
      {ChildStdin::CLOSED, "", 0ms, "closed\n", ""},
      {ChildStdin::DIRECTORY, "", 0ms, "directory\n", "Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdout_bytes + std::to_string(c.delay.count()) + " ms");
    ChildRequest request = probe("describe-stdin");
    extras(request).stdin_from = c.stdin_from;
    extras(request).stdin_directory = dir.path();
    request.input = c.input;
    extras(request).input_delay = c.delay;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, ChildEnding::EXITED);
    EXPECT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, c.stdout_bytes);
    EXPECT_EQ(result.stderr_bytes, c.stderr_bytes);
  }
}

TEST(RunChildTest, DirectoryThatCannotBeOpenedAsStandardInputThrows) {
  const TempDir dir;
  const std::filesystem::path file = dir.path() / "file";
  std::ofstream(file) << "not a directory";
  ChildRequest request = probe("describe-stdin");
  extras(request).stdin_from = ChildStdin::DIRECTORY;
  for (const std::filesystem::path& path : {dir.path() / "missing", file}) {
    SCOPED_TRACE(path.string());
    extras(request).stdin_directory = path;
    try {
      run_child(request);
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("open " + path.string() + ": ", 0), 0u)
          << error.what();
    }
  }
}

TEST(RunChildTest, ChildKilledBySignalHasNoExitCode) {
  const ChildResult result = run_child(probe("kill-self"));
  EXPECT_EQ(result.ending, ChildEnding::EXITED);
  EXPECT_EQ(result.status.signal(), SIGKILL);
  EXPECT_EQ(result.status.debug(), "signal: 9 (SIGKILL)");
}

// A child asked to have a terminal gets one of its own, in its own session;
// what it writes there is captured apart from its output.
TEST(RunChildTest, ControllingTerminalIsTheChildsOwn) {
  ChildRequest request = probe("");
  request.environment.remove("PROBE_MODE");
  extras(request).posix.controlling_terminal = true;
  const ChildResult reported = run_child(request);
  ASSERT_EQ(reported.status.code(), 0) << reported.status.debug() << reported.stderr_bytes;
  const json report = json::parse(reported.stdout_bytes);
  EXPECT_EQ(report["own_session"], true);
  EXPECT_EQ(report["terminal"], true);

  request.environment.set("PROBE_MODE", "write-terminal");
  const ChildResult wrote = run_child(request);
  EXPECT_EQ(wrote.status.code(), 0) << wrote.status.debug() << wrote.stderr_bytes;
  EXPECT_EQ(wrote.stdout_bytes, "");
  // The terminal's line discipline turns the line feed into CR LF.
  EXPECT_EQ(wrote.terminal_bytes, "on the terminal\r\n");
}

// Orphans that hand on orphans: a chain of processes, each in a session of
// its own, each ending as soon as it started the next. The call must see
// each link that a reaped one handed on, or it returns before the last has
// made its file.
TEST(RunChildTest, ChainOfOrphansIsFollowedToItsEnd) {
  if (!collects_orphans()) {
    GTEST_SKIP() << "without a child subreaper a process that left the group is not seen";
  }
  const TempDir dir;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::filesystem::path made = dir.path() / ("made-" + std::to_string(run));
    ChildRequest request = probe("leave-chain");
    request.environment.set("PROBE_FILE", made.string());
    // Each link starts the probe anew, which a sanitizer build makes slow.
    request.environment.set("PROBE_CHAIN_LENGTH", PROBE_UNDER_ASAN ? "50" : "200");
    request.time_limit = 40s;
    request.settle_time = 30s;
    const ChildResult result = run_child(request);
    EXPECT_EQ(result.ending, ChildEnding::EXITED);
    EXPECT_FALSE(result.left_behind);
    EXPECT_TRUE(std::filesystem::exists(made)) << "returned before the chain ended";
  }
}

TEST(RunChildTest, InterruptIsSentOnceItsConditionHolds) {
  ChildRequest request = probe("hang");
  request.time_limit = 5s;
  const auto start = std::chrono::steady_clock::now();
  extras(request).posix.interrupt = PosixSetUp::Interrupt{
      SIGTERM, [&] { return std::chrono::steady_clock::now() - start > 200ms; }};
  request.settle_time = 1s;
  const ChildResult result = run_child(request);
  EXPECT_EQ(result.status.debug(), "signal: 15 (SIGTERM)");
  // The grandchild ignores nothing but was not signalled: it held stdout.
  EXPECT_EQ(result.ending, ChildEnding::LEFT_RUNNING);
}

// The set-up a request asks for, as the probe reports it.
TEST(RunChildTest, ChildStartsWithTheRequestedSetUp) {
  ChildRequest request = probe("");
  request.environment.remove("PROBE_MODE");
  extras(request).posix.umask = 027;
  extras(request).posix.ignored_signals = {SIGQUIT, SIGHUP};
  extras(request).posix.limits = {{RLIMIT_FSIZE, 1 << 20}, {RLIMIT_STACK, 4 << 20}};
#if !PROBE_UNDER_ASAN
  extras(request).posix.limits.push_back({RLIMIT_AS, std::uint64_t{1} << 32});
#endif
  if (::geteuid() == 0) extras(request).posix.run_as = 65534;
  const ChildResult result = run_child(request);
  ASSERT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  const json report = json::parse(result.stdout_bytes);
  EXPECT_EQ(report["umask"], 027);
  EXPECT_EQ(report["limits"]["fsize"], 1 << 20);
  EXPECT_EQ(report["limits"]["stack"], 4 << 20);
#if !PROBE_UNDER_ASAN
  EXPECT_EQ(report["limits"]["as"], double(std::uint64_t{1} << 32));
#endif
  EXPECT_EQ(report["uid"], ::geteuid() == 0 ? 65534 : ::getuid());
  EXPECT_EQ(report["own_group"], true);
  // A session of its own, so no terminal to write into or to take.
  EXPECT_EQ(report["own_session"], true);
  EXPECT_EQ(report["terminal"], false);
  EXPECT_EQ(report["ignored_signals"], json::array({SIGHUP, SIGQUIT}));
  EXPECT_EQ(report["death_signal"], kills_child_with_parent() ? SIGKILL : 0);
}

// A child starts as a host's spawner starts a hook, whatever this process
// inherited or set for itself: every signal at its default disposition and
// none blocked, but for those the request asks to be ignored.
TEST(RunChildTest, ChildStartsWithDefaultSignalsWhateverThisProcessHas) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_usr2 {};
  struct sigaction saved_ttou {};
  ::sigaction(SIGUSR2, &ignore, &saved_usr2);
  ::sigaction(SIGTTOU, &ignore, &saved_ttou);
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigset_t saved_mask;
  ::pthread_sigmask(SIG_BLOCK, &winch, &saved_mask);
  ChildRequest request = probe("");
  request.environment.remove("PROBE_MODE");
  extras(request).posix.ignored_signals = {SIGHUP};
  const ChildResult result = run_child(request);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGTTOU, &saved_ttou, nullptr);
  ::sigaction(SIGUSR2, &saved_usr2, nullptr);
  ASSERT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  const json report = json::parse(result.stdout_bytes);
  EXPECT_EQ(report["ignored_signals"], json::array({SIGHUP}));
  EXPECT_EQ(report["blocked_signals"], json::array());
}

// A test process whose own standard input is closed: the pipes the runner
// makes then start at descriptor 0, and the child must still get them.
TEST(RunChildTest, ChildGetsItsStreamsWhenThisProcessHasStandardInputClosed) {
  const Fd saved(::dup(STDIN_FILENO));
  ASSERT_TRUE(saved.valid());
  ::close(STDIN_FILENO);
  ChildRequest request = probe("");
  request.environment.remove("PROBE_MODE");
  request.input = "payload";
  ChildResult result;
  try {
    result = run_child(request);
  } catch (...) {
    ::dup2(saved.get(), STDIN_FILENO);
    throw;
  }
  ::dup2(saved.get(), STDIN_FILENO);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug() << " " << result.stderr_bytes;
  EXPECT_EQ(result.stderr_bytes, "payload");
}

TEST(RunChildTest, TracedChildIsFedAndDrainedWhileTheTracerRuns) {
  if (!has_tracer()) GTEST_SKIP() << "the portable POSIX fallback has no tracer (ptrace)";
  ChildRequest request = probe("");
  request.environment.remove("PROBE_MODE");
  request.input = "traced input";
  // LeakSanitizer, in a sanitizer build, cannot run in a traced process.
  request.environment.set("ASAN_OPTIONS", "detect_leaks=0");
  TraceResult trace;
  extras(request).posix.tracer = [&](ProcessId pid) {
    trace =
        trace_child(static_cast<pid_t>(pid), [](const SyscallEntry&) { return EntryDecision{}; });
  };
  const ChildResult result = run_child(request);
  if (!trace.error.empty() && trace.syscalls == 0) GTEST_SKIP() << trace.error;
  EXPECT_EQ(trace.error, "");
  EXPECT_GT(trace.syscalls, 0u);
  EXPECT_EQ(result.status.code(), 0) << result.status.debug();
  EXPECT_EQ(result.stderr_bytes, "traced input");
  EXPECT_FALSE(json::parse(result.stdout_bytes, nullptr, false).is_discarded());
}

TEST(RunChildTest, TracedChildIsKilledAtTheDeadline) {
  if (!has_tracer()) GTEST_SKIP() << "the portable POSIX fallback has no tracer (ptrace)";
  ChildRequest request = probe("stall");
  request.time_limit = 1s;
  TraceResult trace;
  extras(request).posix.tracer = [&](ProcessId pid) {
    trace =
        trace_child(static_cast<pid_t>(pid), [](const SyscallEntry&) { return EntryDecision{}; });
  };
  const ChildResult result = run_child(request);
  if (!trace.error.empty() && trace.syscalls == 0) GTEST_SKIP() << trace.error;
  EXPECT_EQ(result.ending, ChildEnding::TIMED_OUT);
  EXPECT_EQ(result.status.signal(), SIGKILL) << result.status.debug();
}

// With several runs at once, a helper that made a process group of its own
// inside the tool's session is still its run's: that run waits for it
// within the settle time, and kills it once the settle time is over. (The
// portable runner watches the tool's process group alone, so it sees
// neither.)
TEST(RunChildTest, HelperInAGroupOfItsOwnIsItsRunsAmongSeveralRuns) {
  const bool seen = collects_orphans();
  const TempDir dir;
  const struct {
    const char* name;
    const char* delay_ms;
    bool file_made;  // waited for: it made its file before the run returned
  } cases[] = {{"ends within the settle time", "300", seen},
               {"outlasts the settle time", "60000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int RUNS = 3;
    std::vector<ChildResult> results(RUNS);
    std::vector<std::thread> threads;
    for (int i = 0; i < RUNS; ++i) {
      threads.emplace_back([&, i] {
        ChildRequest request = probe("leave-grouped");
        request.environment.set("PROBE_FILE", (dir.path() / std::to_string(i)).string());
        request.environment.set("PROBE_DELAY_MS", c.delay_ms);
        request.settle_time = 2s;
        results[i] = run_child(request);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < RUNS; ++i) {
      const std::filesystem::path file = dir.path() / std::to_string(i);
      EXPECT_EQ(std::filesystem::exists(file), c.file_made) << "run " << i;
      std::filesystem::remove(file);
      const ProcessId grandchild = grandchild_of(results[i]);
      ASSERT_GT(grandchild, 0) << results[i].stdout_bytes;
      if (seen) {
        EXPECT_TRUE(ended(grandchild, 0ms)) << "run " << i << ": its helper outlived it";
      }
      end_process(grandchild);
    }
  }
}

// Children started from several threads at once hold what every child of
// this process gets (its descriptors without close-on-exec) and none of
// each other's pipes: a sibling holding a child's stdin or exec report open
// would make the runner wait for the sibling's end as well.
// The threads start their runs together, once all of them are running:
// AddressSanitizer makes a pipe without close-on-exec for a moment while a
// thread starts, and a child forked at that moment holds it.
TEST(RunChildTest, ChildrenStartedFromManyThreadsHoldNoneOfEachOthersPipes) {
  const auto list_fds = [] {
    ChildRequest request = probe("list-fds");
    request.input = "input";
    return run_child(request);
  };
  const ChildResult alone = list_fds();
  ASSERT_TRUE(alone.status.success()) << alone.status.debug();
  constexpr int THREADS = 8;
  constexpr int RUNS = 25;
  std::vector<std::vector<std::string>> seen(THREADS);
  std::vector<std::thread> threads;
  std::latch all_running(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&seen, &list_fds, &all_running, t] {
      all_running.arrive_and_wait();
      for (int run = 0; run < RUNS; ++run) {
        try {
          seen[t].push_back(list_fds().stdout_bytes);
        } catch (const std::system_error& error) {
          seen[t].push_back(error.what());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& lists : seen) {
    for (const std::string& list : lists) EXPECT_EQ(list, alone.stdout_bytes);
  }
}

#endif

}  // namespace
}  // namespace support
