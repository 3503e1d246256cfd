// hook-check through the Windows side: C runtime descriptors over Win32
// handles, LockFileEx, MoveFileExW, reparse points, the wide environment;
// in process, and by running vrim.exe (found beside this test) as a host
// would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "home_lock.h"
#include "hook_check.h"
#include "sentinel.h"
#include "unique_fd.h"
#include "utf8_path.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPayload = R"({"session_id":"s"})";

// A fresh directory under the user's temporary folder, removed with its
// contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0) throw std::runtime_error("GetTempPathW failed");
    static unsigned counter = 0;
    for (;;) {
      path_ = fs::path(base) / (L"vrim-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(++counter));
      if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
      if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("CreateDirectoryW");
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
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

// Runs hook_check with the payload in a file on standard input and standard
// output captured in another, both as C runtime descriptors.
class HookCheckWindowsTest : public testing::Test {
 protected:
  HookCheckWindowsTest() {
    settings_.qel_home = path_to_utf8(home_.path());
    settings_.version_override = "9.9.9";
    settings_.built_version = "0.0.0";
    settings_.patience = 300ms;
  }

  UniqueFd input(const std::string& payload) {
    const fs::path file = scratch_.path() / "stdin";
    put(file, payload);
    return UniqueFd(::_wopen(file.c_str(), _O_RDONLY | _O_BINARY));
  }

  HookOutcome call(const std::string& payload, std::string& stdout_text,
                   long long* input_left = nullptr) {
    const fs::path capture = scratch_.path() / "stdout";
    UniqueFd out(::_wopen(capture.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                          _S_IREAD | _S_IWRITE));
    UniqueFd in = input(payload);
    EXPECT_TRUE(out.valid() && in.valid());
    HookOutcome outcome = hook_check(settings_, {in.get(), out.get()});
    if (input_left != nullptr) {
      *input_left = static_cast<long long>(payload.size()) - ::_lseeki64(in.get(), 0, SEEK_CUR);
    }
    out.reset();
    stdout_text = slurp(capture);
    return outcome;
  }

  void prime() { put(sentinel(), R"({"version":"9.9.9"})"); }
  bool sentinel_exists() const { return fs::exists(fs::symlink_status(sentinel())); }
  fs::path sentinel() const { return home_.path() / SENTINEL_FILE_NAME; }
  bool has_temporary() const {
    for (const auto& entry : fs::directory_iterator(home_.path())) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
  // Whether another call could take the home's lock now.
  bool lock_free() const {
    HomeLock lock;
    return !HomeLock::acquire(home_.path(), std::chrono::steady_clock::now(), lock);
  }

  ScratchDir home_;
  ScratchDir scratch_;
  HookSettings settings_;
};

TEST_F(HookCheckWindowsTest, FirstCallPrimesOnceWithALineFeedAndRecordsTheVersion) {
  std::string out;
  const HookOutcome first = call(kPayload, out);
  EXPECT_TRUE(first.primed);
  EXPECT_EQ(first.error.message(), "");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\r'), std::string::npos) << "no \\r\\n on Windows either";
  EXPECT_EQ(count(out, "\n"), 1u);
  const auto envelope = nlohmann::json::parse(out);
  EXPECT_NE(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                "<version>9.9.9</version>"),
            std::string::npos);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_FALSE(has_temporary());

  const HookOutcome second = call(kPayload, out);
  EXPECT_FALSE(second.primed);
  EXPECT_EQ(second.error.message(), "");
  EXPECT_EQ(out, "");
}

// Calls that answer with silence: nothing on stdout, nothing in the home,
// and the whole input read so that the host's write never fails.
TEST_F(HookCheckWindowsTest, SilentCallsWriteNothingAndDrainTheInput) {
  struct Case {
    const char* name;
    const char* echo_commune;
    bool primed_home;
    std::string payload;
    bool error;
  };
  const std::string big(3 * 1024 * 1024, ' ');
  for (const Case& c : {
           Case{"echo guard with a large bad payload", "1", false, "not json" + big, false},
           Case{"primed home with a bad payload", "", true, "not json" + big, false},
           Case{"subagent", "", false, R"({"session_id":"s","agent_id":"sub-1"})", false},
           Case{"array payload", "", false, "[]", true},
           Case{"empty payload", "", false, "", true},
           Case{"\\r\\n after the object is white space", "", false, "{\"agent_id\":\"a\"}\r\n",
                false},
           Case{"Ctrl-Z is a byte, not the end of the input", "", false,
                std::string("{\"agent_id\":null}\x1a"), true},
           Case{"NUL byte ends nothing", "", false,
                std::string("{\"agent_id\":null}\0{\"agent_id\":\"sub\"}", 36), true},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sentinel());
    if (c.primed_home) prime();
    settings_.echo_commune = c.echo_commune;
    std::string out;
    long long left = -1;
    const HookOutcome outcome = call(c.payload, out, &left);
    EXPECT_FALSE(outcome.primed);
    EXPECT_EQ(out, "");
    EXPECT_EQ(static_cast<bool>(outcome.error), c.error) << outcome.error.message();
    EXPECT_EQ(left, 0) << "input not drained";
    if (c.primed_home) {
      EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
    } else {
      EXPECT_TRUE(fs::is_empty(home_.path())) << "nothing created";
    }
  }
}

TEST_F(HookCheckWindowsTest, HomeComesFromQelHomeElseUserProfileElseHome) {
  const std::wstring profile = (scratch_.path() / L"pr\u00f6file \u20ac\U0001F600").wstring();
  const std::wstring other = (scratch_.path() / L"home").wstring();
  {
    ScopedVariable qel(L"QEL_HOME", nullptr), user(L"USERPROFILE", profile.c_str()),
        home(L"HOME", other.c_str());
    const HookSettings settings = settings_from_environment();
    ASSERT_TRUE(plugin_home(settings).has_value());
    EXPECT_EQ(plugin_home(settings)->wstring(), (fs::path(profile) / L".qel").wstring());
    EXPECT_EQ(settings.user_db_home, "");
  }
  {
    ScopedVariable qel(L"QEL_HOME", nullptr), user(L"USERPROFILE", nullptr),
        home(L"HOME", other.c_str());
    const HookSettings settings = settings_from_environment();
    ASSERT_TRUE(plugin_home(settings).has_value());
    EXPECT_EQ(plugin_home(settings)->wstring(), (fs::path(other) / L".qel").wstring());
  }
  {
    ScopedVariable qel(L"QEL_HOME", profile.c_str()), user(L"USERPROFILE", other.c_str());
    const HookSettings settings = settings_from_environment();
    EXPECT_EQ(settings.qel_home, path_to_utf8(fs::path(profile)));
    EXPECT_EQ(plugin_home(settings)->wstring(), profile);
  }
}

TEST_F(HookCheckWindowsTest, HomeNamedOutsideTheAnsiCodePageIsCreatedAndRecorded) {
  const fs::path home = home_.path() / L"\u0161\u0444\u4e2d\U0001F600" / L"qel";
  settings_.qel_home = path_to_utf8(home);
  std::string out;
  const HookOutcome outcome = call(kPayload, out);
  EXPECT_TRUE(outcome.primed) << outcome.error.message();
  EXPECT_EQ(slurp(home / SENTINEL_FILE_NAME), R"({"version":"9.9.9"})");
}

TEST_F(HookCheckWindowsTest, HomeThatIsAFileIsReportedNotPrimed) {
  const fs::path file = home_.path() / "file";
  put(file, "x");
  settings_.qel_home = path_to_utf8(file);
  std::string out;
  const HookOutcome outcome = call(kPayload, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("Not a directory"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(out, "");
}

TEST_F(HookCheckWindowsTest, LockHeldPastThePatienceIsReportedWithoutAPrimer) {
  const HANDLE holder =
      ::CreateFileW((home_.path() / LOCK_FILE_NAME).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OVERLAPPED at_start{};
  ASSERT_TRUE(::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at_start));
  std::string out;
  const auto started = std::chrono::steady_clock::now();
  const HookOutcome outcome = call(kPayload, out);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::CloseHandle(holder);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("still held by another call"), std::string::npos)
      << outcome.error.message();
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(sentinel_exists());
  EXPECT_TRUE(call(kPayload, out).primed) << "the lock is free once its holder closes it";
}

TEST_F(HookCheckWindowsTest, PrimerThatCannotBeWrittenIsNotRecorded) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  ::CloseHandle(read_end);  // nobody reads: the write fails
  UniqueFd out(::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0));
  UniqueFd in = input(kPayload);
  const HookOutcome outcome = hook_check(settings_, {in.get(), out.get()});
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("Broken pipe"), std::string::npos)
      << outcome.error.message();
  EXPECT_FALSE(sentinel_exists());
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckWindowsTest, ClosedStandardOutputIsReportedNotRecorded) {
  UniqueFd in = input(kPayload);
  const HookOutcome outcome = hook_check(settings_, {in.get(), -1});
  EXPECT_NE(outcome.error.message().find("Bad file descriptor"), std::string::npos)
      << outcome.error.message();
  EXPECT_FALSE(sentinel_exists());
  EXPECT_FALSE(has_temporary());
}

// A pipe that is full and never read: the write blocks, the call gives up at
// its patience, records nothing and lets go of the lock.
TEST_F(HookCheckWindowsTest, StandardOutputNobodyReadsIsGivenUpOn) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 4096));
  // Fill it without blocking, then make it block again as hosts leave it.
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(::SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr));
  const std::string filler(4096, 'x');
  for (DWORD written = 1; written > 0;) {
    if (!::WriteFile(write_end, filler.data(), static_cast<DWORD>(filler.size()), &written,
                     nullptr)) {
      break;
    }
  }
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  ASSERT_TRUE(::SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr));
  UniqueFd out(::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0));
  UniqueFd in = input(kPayload);

  const auto started = std::chrono::steady_clock::now();
  const HookOutcome outcome = hook_check(settings_, {in.get(), out.get()});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("nobody read it within 300 ms; not recorded"),
            std::string::npos)
      << outcome.error.message();
  EXPECT_LT(waited, 3s);
  EXPECT_FALSE(sentinel_exists());
  EXPECT_FALSE(has_temporary());
  EXPECT_TRUE(lock_free());
  // Closing the reading end unblocks a write that could not be cancelled.
  ::CloseHandle(read_end);

  std::string text;
  EXPECT_TRUE(call(kPayload, text).primed) << "the next call in the home still works";
}

// Windows refuses to replace a file that another process holds open without
// sharing delete; the record waits for it a moment.
TEST_F(HookCheckWindowsTest, SentinelHeldOpenBrieflyIsReplacedOnceReleased) {
  put(sentinel(), R"({"version":"1.0.0"})");
  const HANDLE holder = ::CreateFileW(sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    std::this_thread::sleep_for(200ms);
    ::CloseHandle(holder);
  });
  const Error error = record_sentinel(home_.path(), "9.9.9");
  release.join();
  EXPECT_EQ(error.message(), "");
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckWindowsTest, SentinelHeldOpenTooLongIsReportedAndTheTemporaryRemoved) {
  put(sentinel(), R"({"version":"1.0.0"})");
  const HANDLE holder = ::CreateFileW(sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const Error error = record_sentinel(home_.path(), "9.9.9");
  ::CloseHandle(holder);
  EXPECT_NE(error.message().find("replacing the sentinel"), std::string::npos) << error.message();
  EXPECT_EQ(slurp(sentinel()), R"({"version":"1.0.0"})");
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckWindowsTest, StaleTemporariesAreRemovedOthersKept) {
  const fs::path stale = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + "aB3xY9");
  const fs::path other = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + "short");
  const fs::path directory = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + "dirdir");
  put(stale, "{");
  put(other, "{");
  fs::create_directory(directory);
  remove_stale_temporaries(home_.path());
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

TEST_F(HookCheckWindowsTest, LinkAtTheSentinelIsReplacedNeverFollowed) {
  const fs::path outside = scratch_.path() / "outside.json";
  put(outside, R"({"version":"9.9.9"})");
  if (const std::string why = make_symbolic_link(sentinel(), outside, false); !why.empty()) {
    GTEST_SKIP() << "this system makes no symbolic links: " << why;
  }
  if (!fs::is_symlink(fs::symlink_status(sentinel()))) {
    GTEST_SKIP() << "CreateSymbolicLinkW reported success but made no link "
                    "(Wine has no reparse points)";
  }
  SentinelState state;
  EXPECT_FALSE(read_sentinel(home_.path(), state));
  EXPECT_EQ(state.kind, SentinelState::Kind::kMissing)
      << "a link records nothing, even to a file that records the version";
  std::string out;
  EXPECT_TRUE(call(kPayload, out).primed);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(sentinel())));
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_EQ(slurp(outside), R"({"version":"9.9.9"})") << "the link's target is untouched";
}

TEST_F(HookCheckWindowsTest, LinkAtTheLockIsRefused) {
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
  const HookOutcome outcome = call(kPayload, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("opening the lock"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(sentinel_exists());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock_path))) << "left alone";
}

// vrim.exe run as a host runs it: a payload file on standard input, standard
// output and standard error in files, the environment of this process.
struct ToolRun {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

class VrimProcessTest : public testing::Test {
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
  fs::path sentinel() const { return home_.path() / SENTINEL_FILE_NAME; }

  ScratchDir home_;
  ScratchDir scratch_;
  ScopedVariable qel_home_{L"QEL_HOME", home_.path().c_str()};
  ScopedVariable version_{L"QEL_OVERRIDE_PKG_VERSION", L"9.9.9"};
  ScopedVariable echo_{L"VRIM_ECHO_COMMUNE", nullptr};
};

// The calls are held at their payload, which each reads only after it found
// the primer due, and then let go together: all sixteen race for the
// home's lock, and only the one that takes it first may show the primer.
TEST_F(VrimProcessTest, SixteenConcurrentFirstCallsShowThePrimerOnce) {
  constexpr int kCalls = 16;
  std::vector<PROCESS_INFORMATION> processes;
  std::vector<HANDLE> payload_writers;
  for (int i = 0; i < kCalls; ++i) {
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
        ::WriteFile(writer, kPayload, static_cast<DWORD>(std::strlen(kPayload)), &n, nullptr));
  }
  for (const HANDLE writer : payload_writers) ::CloseHandle(writer);
  int primers = 0;
  for (int i = 0; i < kCalls; ++i) {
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
  const ToolRun again = run(kPayload);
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
      {"the echo guard", kPayload, L"1", false},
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
  const ToolRun good = run(kPayload);
  EXPECT_EQ(count(good.out, "<qel-primer>"), 1u) << "bad calls used up no primer";
}

// A host that starts the hook without a standard stream. (A null handle is
// what Windows passes on; Wine puts a console in its place, so the test
// passes an invalid one, which both hand on as no stream at all.)
TEST_F(VrimProcessTest, MissingStandardStreamShowsAndRecordsNothing) {
  const fs::path in = scratch_.path() / "in";
  put(in, kPayload);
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
  put(in, kPayload);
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
  EXPECT_EQ(count(run(kPayload).out, "<qel-primer>"), 1u) << "the next call shows it";
}

}  // namespace
}  // namespace vrim
