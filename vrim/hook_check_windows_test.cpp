// hook-check where it rests on Windows: the wide environment, paths outside
// the ANSI code page, a sentinel held open by another process, reparse
// points; and vrim.exe (found beside this test) run as a host runs it. What
// every platform shares is in hook_check_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "fd_io.h"
#include "hook_check_fixture.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prepares and commits at once: a record without a primer in between.
Error record(const std::string& home, std::string_view version) {
  PreparedRecord prepared;
  if (Error error = PreparedRecord::prepare(home, version, prepared)) return error;
  return prepared.commit();
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Sets an environment variable of this process for the length of a scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (length > 0) {
      saved_.resize(length);
      saved_.resize(::GetEnvironmentVariableW(name, saved_.data(), length));
      was_set_ = true;
    }
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() {
    ::SetEnvironmentVariableW(name_.c_str(), was_set_ ? saved_.c_str() : nullptr);
  }

 private:
  std::wstring name_;
  std::wstring saved_;
  bool was_set_ = false;
};

TEST_F(HookCheckTest, HomeComesFromQelHomeElseUserProfileElseHome) {
  const std::wstring profile = (scratch_.path() / L"pr\u00f6file \u20ac\U0001F600").wstring();
  const std::wstring other = (scratch_.path() / L"home").wstring();
  {
    ScopedVariable qel(L"QEL_HOME", nullptr), user(L"USERPROFILE", profile.c_str()),
        home(L"HOME", other.c_str());
    const HookSettings settings = settings_from_environment();
    ASSERT_TRUE(plugin_home(settings).has_value());
    EXPECT_EQ(plugin_home(settings), path_to_utf8(fs::path(profile) / L".qel"));
    EXPECT_EQ(settings.user_db_home, "");
  }
  {
    ScopedVariable qel(L"QEL_HOME", nullptr), user(L"USERPROFILE", nullptr),
        home(L"HOME", other.c_str());
    const HookSettings settings = settings_from_environment();
    ASSERT_TRUE(plugin_home(settings).has_value());
    EXPECT_EQ(plugin_home(settings), path_to_utf8(fs::path(other) / L".qel"));
  }
  {
    ScopedVariable qel(L"QEL_HOME", profile.c_str()), user(L"USERPROFILE", other.c_str());
    const HookSettings settings = settings_from_environment();
    EXPECT_EQ(settings.qel_home, path_to_utf8(fs::path(profile)));
    EXPECT_EQ(plugin_home(settings), path_to_utf8(fs::path(profile)));
  }
}

TEST_F(HookCheckTest, HomeNamedOutsideTheAnsiCodePageIsCreatedAndRecorded) {
  const fs::path home = home_.path() / L"\u0161\u0444\u4e2d\U0001F600" / L"qel";
  settings_.qel_home = path_to_utf8(home);
  std::string out;
  const HookOutcome outcome = call(PAYLOAD, out);
  EXPECT_TRUE(outcome.primed) << outcome.error.message();
  EXPECT_EQ(slurp(home / SENTINEL_FILE_NAME), R"({"version":"9.9.9"})");
}

// Windows refuses to replace a file that another process holds open without
// sharing delete; the record waits for it a moment.
TEST_F(HookCheckTest, SentinelHeldOpenBrieflyIsReplacedOnceReleased) {
  put(sentinel(), R"({"version":"1.0.0"})");
  const HANDLE holder = ::CreateFileW(sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    std::this_thread::sleep_for(200ms);
    ::CloseHandle(holder);
  });
  const Error error = record(home(), "9.9.9");
  release.join();
  EXPECT_EQ(error.message(), "");
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckTest, SentinelHeldOpenTooLongIsReportedAndTheTemporaryRemoved) {
  put(sentinel(), R"({"version":"1.0.0"})");
  const HANDLE holder = ::CreateFileW(sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const Error error = record(home(), "9.9.9");
  ::CloseHandle(holder);
  EXPECT_NE(error.message().find("replacing the sentinel"), std::string::npos) << error.message();
  EXPECT_EQ(slurp(sentinel()), R"({"version":"1.0.0"})");
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckTest, StaleTemporariesAreRemovedOthersKept) {
  const fs::path stale = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + "aB3xY9");
  const fs::path other = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + "short");
  const fs::path directory = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + "dirdir");
  put(stale, "{");
  put(other, "{");
  fs::create_directory(directory);
  remove_stale_temporaries(home());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(directory));
}

// Creates a symbolic link at `link` to `target`, or says why it cannot.
std::string make_symbolic_link(const fs::path& link, const fs::path& target, bool directory) {
  DWORD flags = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return {};
  }
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return {};
  return "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
}

TEST_F(HookCheckTest, LinkAtTheSentinelIsReplacedNeverFollowed) {
  const fs::path outside = scratch_.path() / "outside.json";
  put(outside, R"({"version":"9.9.9"})");
  if (const std::string why = make_symbolic_link(sentinel(), outside, false); !why.empty()) {
    GTEST_SKIP() << "this system makes no symbolic links: " << why;
  }
  if (!fs::is_symlink(fs::symlink_status(sentinel()))) {
    GTEST_SKIP() << "CreateSymbolicLinkW reported success but made no link "
                    "(Wine has no reparse points)";
  }
  bool recorded = true;
  EXPECT_FALSE(sentinel_records(home(), "9.9.9", recorded));
  EXPECT_FALSE(recorded) << "a link records nothing, even to a file that records the version";
  std::string out;
  EXPECT_TRUE(call(PAYLOAD, out).primed);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(sentinel())));
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_EQ(slurp(outside), R"({"version":"9.9.9"})") << "the link's target is untouched";
}

TEST_F(HookCheckTest, LinkAtTheLockIsRefused) {
  const fs::path outside = scratch_.path() / "outside.lock";
  put(outside, "");
  const fs::path lock_path = home_.path() / LOCK_FILE_NAME;
  if (const std::string why = make_symbolic_link(lock_path, outside, false); !why.empty()) {
    GTEST_SKIP() << "this system makes no symbolic links: " << why;
  }
  if (!fs::is_symlink(fs::symlink_status(lock_path))) {
    GTEST_SKIP() << "CreateSymbolicLinkW reported success but made no link "
                    "(Wine has no reparse points)";
  }
  std::string out;
  const HookOutcome outcome = call(PAYLOAD, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("opening the lock"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(sentinel_exists());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock_path))) << "left alone";
}

// A pipe's writer may write no bytes and go on: the reader's read then ends
// with nothing, which is not the end of the input (only a broken pipe is).
// The payload after it is read in full, and the wait costs no spinning.
TEST(ReadChunksWindowsTest, AWriteOfNoBytesIsNotTheEndOfTheInput) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY));
  ASSERT_TRUE(fd.valid());
  const std::string payload = PAYLOAD;
  std::thread writer([&] {
    DWORD n = 0;
    for (int i = 0; i < 3; ++i) {
      ::WriteFile(write_end, "", 0, &n, nullptr);
      std::this_thread::sleep_for(20ms);
    }
    ::WriteFile(write_end, payload.data(), static_cast<DWORD>(payload.size()), &n, nullptr);
    std::this_thread::sleep_for(20ms);
    ::WriteFile(write_end, "", 0, &n, nullptr);
    ::CloseHandle(write_end);
  });
  std::string read;
  const Error error =
      read_chunks(fd.get(), "reading", [&](std::string_view chunk) { read.append(chunk); });
  writer.join();
  EXPECT_EQ(error.message(), "");
  EXPECT_EQ(read, payload);
}

// vrim.exe run as a host runs it: a payload file on standard input, standard
// output and standard error in files, the environment of this process.
struct ToolRun {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

class VrimProcessTest : public HookCheckTest {
 protected:
  static fs::path vrim_exe() {
    wchar_t self[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, 32768);
    return fs::path(std::wstring(self, length)).parent_path() / L"vrim.exe";
  }

  static HANDLE inheritable(const fs::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // Starts vrim.exe hook-check with these standard handles (inheritable, or
  // INVALID_HANDLE_VALUE for none), and closes this process's copies.
  static PROCESS_INFORMATION start_with(HANDLE in, HANDLE out, HANDLE err) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring command = L"\"" + vrim_exe().wstring() + L"\" hook-check";
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    EXPECT_TRUE(started) << "CreateProcessW " << path_to_utf8(vrim_exe()) << ": "
                         << ::GetLastError();
    for (const HANDLE handle : {in, out, err}) {
      if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    return process;
  }

  // Starts vrim.exe hook-check on a payload file; `index` names its files.
  PROCESS_INFORMATION start(const std::string& payload, int index) {
    const fs::path in = scratch_.path() / ("in" + std::to_string(index));
    put(in, payload);
    return start_with(inheritable(in, GENERIC_READ, OPEN_EXISTING),
                      inheritable(out_path(index), GENERIC_WRITE, CREATE_ALWAYS),
                      inheritable(err_path(index), GENERIC_WRITE, CREATE_ALWAYS));
  }

  // A pipe whose `child_end` (0 reading, 1 writing) a child inherits.
  static void make_pipe(HANDLE (&ends)[2], int child_end, DWORD size = 0) {
    ASSERT_TRUE(::CreatePipe(&ends[0], &ends[1], nullptr, size));
    ASSERT_TRUE(::SetHandleInformation(ends[child_end], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  }

  ToolRun finish(PROCESS_INFORMATION process, int index) {
    ToolRun run;
    if (process.hProcess != nullptr) {
      EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
      ::GetExitCodeProcess(process.hProcess, &run.exit_code);
      ::CloseHandle(process.hProcess);
      ::CloseHandle(process.hThread);
    }
    run.out = slurp(out_path(index));
    run.err = slurp(err_path(index));
    return run;
  }

  ToolRun run(const std::string& payload) { return finish(start(payload, 0), 0); }

  fs::path out_path(int index) const { return scratch_.path() / ("out" + std::to_string(index)); }
  fs::path err_path(int index) const { return scratch_.path() / ("err" + std::to_string(index)); }
  ScopedVariable qel_home_{L"QEL_HOME", home_.path().c_str()};
  ScopedVariable version_{L"QEL_OVERRIDE_PKG_VERSION", L"9.9.9"};
  ScopedVariable echo_{L"VRIM_ECHO_COMMUNE", nullptr};
};

// The calls are held at their payload, which each reads only after it found
// the primer due, and then let go together: all sixteen race for the
// home's lock, and only the one that takes it first may show the primer.
TEST_F(VrimProcessTest, SixteenConcurrentFirstCallsShowThePrimerOnce) {
  constexpr int CALLS = 16;
  std::vector<PROCESS_INFORMATION> processes;
  std::vector<HANDLE> payload_writers;
  for (int i = 0; i < CALLS; ++i) {
    HANDLE input[2];
    make_pipe(input, 0);
    payload_writers.push_back(input[1]);
    processes.push_back(start_with(input[0], inheritable(out_path(i), GENERIC_WRITE, CREATE_ALWAYS),
                                   inheritable(err_path(i), GENERIC_WRITE, CREATE_ALWAYS)));
  }
  // Under Wine a process takes a while to start; each waits at its read.
  std::this_thread::sleep_for(2s);
  for (const HANDLE writer : payload_writers) {
    DWORD n = 0;
    EXPECT_TRUE(
        ::WriteFile(writer, PAYLOAD, static_cast<DWORD>(std::strlen(PAYLOAD)), &n, nullptr));
  }
  for (const HANDLE writer : payload_writers) ::CloseHandle(writer);
  int primers = 0;
  for (int i = 0; i < CALLS; ++i) {
    const ToolRun run = finish(processes[i], i);
    EXPECT_EQ(run.exit_code, 0u) << "call " << i;
    EXPECT_EQ(run.err, "") << "call " << i;
    const std::size_t tags = count(run.out, "<qel-primer>");
    EXPECT_LE(tags, 1u);
    if (tags == 1) {
      ++primers;
      EXPECT_EQ(run.out.find('\r'), std::string::npos);
      EXPECT_EQ(run.out.back(), '\n');
    } else {
      EXPECT_EQ(run.out, "") << "call " << i;
    }
  }
  EXPECT_EQ(primers, 1);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  const ToolRun again = run(PAYLOAD);
  EXPECT_EQ(again.out, "");
}

// Input a hook must survive: the call exits 0, prints nothing, records
// nothing, and says on one line of standard error what was wrong, or stays
// quiet when nothing was.
TEST_F(VrimProcessTest, BadInputIsAnsweredWithSilenceAndOneLine) {
  const struct {
    const char* name;
    std::string payload;
    const wchar_t* echo_commune;
    bool error_line;
  } cases[] = {
      {"empty", "", nullptr, true},
      {"not JSON", "not json", nullptr, true},
      {"an array", "[1,2]", nullptr, true},
      {"a NUL byte after the object", std::string("{}\0", 3), nullptr, true},
      {"a NUL byte in a string", std::string("{\"a\":\"\0\"}", 8), nullptr, true},
      {"not UTF-8", "{\"session_id\":\"\xe9t\xe9\"}", nullptr, true},
      {"a UTF-16 payload", std::string("{\0}\0", 4), nullptr, true},
      {"a byte-order mark", "\xef\xbb\xbf{}", nullptr, true},
      {"a number for agent_id", R"({"agent_id":7})", nullptr, true},
      {"an object for agent_id", R"({"agent_id":{}})", nullptr, true},
      {"a subagent's call", R"({"session_id":"s","agent_id":"sub"})", nullptr, false},
      {"two objects", "{}{}", nullptr, true},
      {"an unterminated object", "{\"session_id\":", nullptr, true},
      {"the echo guard", PAYLOAD, L"1", false},
      {"the echo guard and garbage", "\xff\xfe garbage", L"yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable echo(L"VRIM_ECHO_COMMUNE", c.echo_commune);
    const ToolRun result = run(c.payload);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, "");
    if (c.error_line) {
      EXPECT_EQ(result.err.rfind("vrim hook-check: ", 0), 0u) << result.err;
      EXPECT_EQ(count(result.err, "\n"), 1u) << result.err;
      EXPECT_EQ(result.err.back(), '\n');
    } else {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
  }
  const ToolRun good = run(PAYLOAD);
  EXPECT_EQ(count(good.out, "<qel-primer>"), 1u) << "bad calls used up no primer";
}

// A host that starts the hook without a standard stream. (A null handle is
// what Windows passes on; Wine puts a console in its place, so the test
// passes an invalid one, which both hand on as no stream at all.)
TEST_F(VrimProcessTest, MissingStandardStreamShowsAndRecordsNothing) {
  const fs::path in = scratch_.path() / "in";
  put(in, PAYLOAD);
  for (const bool input_missing : {false, true}) {
    SCOPED_TRACE(input_missing ? "no standard input" : "no standard output");
    const PROCESS_INFORMATION process = start_with(
        input_missing ? INVALID_HANDLE_VALUE : inheritable(in, GENERIC_READ, OPEN_EXISTING),
        input_missing ? inheritable(out_path(0), GENERIC_WRITE, CREATE_ALWAYS)
                      : INVALID_HANDLE_VALUE,
        inheritable(err_path(0), GENERIC_WRITE, CREATE_ALWAYS));
    ASSERT_NE(process.hProcess, nullptr);
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
    DWORD exit_code = 1;
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    EXPECT_EQ(exit_code, 0u);
    const std::string err = slurp(err_path(0));
    EXPECT_EQ(err, input_missing ? "vrim hook-check: reading standard input: Bad file descriptor\n"
                                 : "vrim hook-check: writing the primer to standard output: Bad "
                                   "file descriptor\n");
    if (input_missing) {
      EXPECT_EQ(slurp(out_path(0)), "");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
  }
}

// A host as hosts are: the payload (3 MiB here) written into a pipe a piece
// at a time while the hook runs, the answer read from another pipe. The
// whole payload is taken, so the host's writes never fail, and the answer
// is one line that ends in "\n".
TEST_F(VrimProcessTest, PipesOfAHostCarryPayloadAndAnswerUnchanged) {
  HANDLE input[2], output[2];
  make_pipe(input, 0);
  make_pipe(output, 1);
  const PROCESS_INFORMATION process =
      start_with(input[0], output[1], inheritable(err_path(0), GENERIC_WRITE, CREATE_ALWAYS));
  ASSERT_NE(process.hProcess, nullptr);
  const std::string payload =
      R"({"session_id":"s","tool_input":")" + std::string(3 << 20, 'x') + "\"}\r\n";
  bool written = true;
  std::thread host([&] {
    for (std::size_t at = 0; at < payload.size(); at += 100'000) {
      DWORD n = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(100'000, payload.size() - at));
      written =
          written && ::WriteFile(input[1], payload.data() + at, piece, &n, nullptr) && n == piece;
    }
    ::CloseHandle(input[1]);
  });
  std::string out;
  char buffer[4096];
  for (DWORD n = 0; ::ReadFile(output[0], buffer, sizeof buffer, &n, nullptr) && n > 0;) {
    out.append(buffer, n);
  }
  host.join();
  ::CloseHandle(output[0]);
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  EXPECT_TRUE(written) << "the hook closed its input before the payload's end";
  EXPECT_EQ(count(out, "<qel-primer>"), 1u);
  EXPECT_EQ(count(out, "\n"), 1u);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(slurp(err_path(0)), "");
}

// Standard output is a full pipe that nobody reads: vrim.exe gives up after
// its 5 s, says so, records nothing and exits though its write is still
// blocked.
TEST_F(VrimProcessTest, StandardOutputNobodyReadsEndsTheCallAtTheBound) {
  HANDLE output[2];
  make_pipe(output, 1, 4096);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(::SetNamedPipeHandleState(output[1], &mode, nullptr, nullptr));
  const std::string filler(4096, 'x');
  for (DWORD n = 1; n > 0;) {
    if (!::WriteFile(output[1], filler.data(), static_cast<DWORD>(filler.size()), &n, nullptr)) {
      break;
    }
  }
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  ASSERT_TRUE(::SetNamedPipeHandleState(output[1], &mode, nullptr, nullptr));
  const fs::path in = scratch_.path() / "in";
  put(in, PAYLOAD);
  const auto started = std::chrono::steady_clock::now();
  const PROCESS_INFORMATION process =
      start_with(inheritable(in, GENERIC_READ, OPEN_EXISTING), output[1],
                 inheritable(err_path(0), GENERIC_WRITE, CREATE_ALWAYS));
  ASSERT_NE(process.hProcess, nullptr);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 30'000);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 99);
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(output[0]);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "vrim.exe still ran after 30 s";
  EXPECT_EQ(exit_code, 0u);
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_EQ(slurp(err_path(0)),
            "vrim hook-check: writing the primer to standard output: nobody read it within "
            "5000 ms; not recorded\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
  EXPECT_EQ(count(run(PAYLOAD).out, "<qel-primer>"), 1u) << "the next call shows it";
}

}  // namespace
}  // namespace vrim
