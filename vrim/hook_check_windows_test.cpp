// hook-check where it rests on Windows: the wide environment, paths outside
// the ANSI code page, a sentinel held open by another process, reparse
// points, a pipe whose writer writes no bytes. What every platform shares is
// in hook_check_test.cpp; vrim.exe run as a host runs it is in tests/vrim/.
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
  // An error from prepare is returned as it is and commit is not reached, so a test sees the first
  // step that failed.
  PreparedRecord prepared;
  if (Error error = PreparedRecord::prepare(home, version, prepared)) return error;
  return prepared.commit();
}

// Sets an environment variable of this process for the length of a scope.
class ScopedVariable {
 public:
  // Passing a null value removes the variable for the scope. The first query, with no buffer,
  // returns the length with the terminating null, or 0 if the variable does not exist; the second
  // returns it without. For "abc" saved_ is sized to 4, then cut to 3. A variable that is set but
  // empty gives 1, so it still counts as set.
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
  // Tells an empty variable from an absent one: the destructor sets the first back to an empty
  // value and removes the second.
  bool was_set_ = false;
};

// Each block changes the environment in its own scope, so the old values are back before the next
// block begins. USERPROFILE and HOME name different directories, so the result shows which one was
// used.
TEST_F(HookCheckTest, HomeComesFromQelHomeElseUserProfileElseHome) {
  // The last character takes two UTF-16 units, and together with the others it would not survive a
  // conversion to a legacy ANSI code page.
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
    // QEL_HOME is the home itself, with no ".qel" added, unlike the two fallbacks above. HOME is
    // left as it was because QEL_HOME comes before it.
    ScopedVariable qel(L"QEL_HOME", profile.c_str()), user(L"USERPROFILE", other.c_str());
    const HookSettings settings = settings_from_environment();
    EXPECT_EQ(settings.qel_home, path_to_utf8(fs::path(profile)));
    EXPECT_EQ(plugin_home(settings), path_to_utf8(fs::path(profile)));
  }
}

TEST_F(HookCheckTest, HomeNamedOutsideTheAnsiCodePageIsCreatedAndRecorded) {
  // No single legacy code page holds all of these letters. The test creates neither of the two
  // directories, so the call has to make both before it can write the sentinel.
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
  // Only reading is shared, not deletion. Windows applies the share mode to every later open,
  // whichever process makes it, so a handle in this process does the work of one in another.
  const HANDLE holder = ::CreateFileW(sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The record starts while the handle is still open and succeeds only if it keeps trying until
  // the handle is closed, about 200 ms later.
  std::thread release([holder] {
    std::this_thread::sleep_for(200ms);
    ::CloseHandle(holder);
  });
  const Error error = record(home(), "9.9.9");
  // Joined before any check, because destroying a std::thread that is still joinable ends the
  // whole process.
  release.join();
  EXPECT_EQ(error.message(), "");
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_FALSE(has_temporary());
}

// Nothing releases the handle during the call, so the record has to give up by itself. The old
// version must then still be readable.
TEST_F(HookCheckTest, SentinelHeldOpenTooLongIsReportedAndTheTemporaryRemoved) {
  put(sentinel(), R"({"version":"1.0.0"})");
  const HANDLE holder = ::CreateFileW(sentinel().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const Error error = record(home(), "9.9.9");
  ::CloseHandle(holder);
  // Looks for the step that failed, not for the system's own error text.
  EXPECT_NE(error.message().find("replacing the sentinel"), std::string::npos) << error.message();
  EXPECT_EQ(slurp(sentinel()), R"({"version":"1.0.0"})");
  EXPECT_FALSE(has_temporary());
}

// The suffixes "aB3xY9" and "dirdir" have six characters, "short" only five. The second file is
// therefore kept for its name and the directory for its type. The stale file was written a moment
// ago, so no minimum age protects it.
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
  // The extra flag lets an account without the privilege create links in Developer Mode. Windows
  // versions that do not know the flag reject the call, hence the second try without it. An empty
  // result means success, and the error reported is that of the second try.
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return {};
  }
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return {};
  return "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
}

TEST_F(HookCheckTest, LinkAtTheSentinelIsReplacedNeverFollowed) {
  const fs::path outside = scratch_.path() / "outside.json";
  // The target already records the version asked for, so following the link would wrongly count as
  // recorded.
  put(outside, R"({"version":"9.9.9"})");
  if (const std::string why = make_symbolic_link(sentinel(), outside, false); !why.empty()) {
    GTEST_SKIP() << "this system makes no symbolic links: " << why;
  }
  // symlink_status describes the link itself, where status would describe the file it leads to.
  if (!fs::is_symlink(fs::symlink_status(sentinel()))) {
    GTEST_SKIP() << "CreateSymbolicLinkW reported success but made no link "
                    "(Wine has no reparse points)";
  }
  // Starts as true, so the check below passes only if the call sets it to false.
  bool recorded = true;
  EXPECT_FALSE(sentinel_records(home(), "9.9.9", recorded));
  EXPECT_FALSE(recorded) << "a link records nothing, even to a file that records the version";
  std::string out;
  EXPECT_TRUE(call(PAYLOAD, out).primed);
  // Reading through a link would give the same text, so this check is what shows that the link
  // itself has been replaced.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(sentinel())));
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_EQ(slurp(outside), R"({"version":"9.9.9"})") << "the link's target is untouched";
}

// Unlike a link at the sentinel, one at the lock is not replaced: the call fails, prints no primer
// and records nothing.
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
  // The descriptor takes over read_end, so closing the descriptor closes the handle too. The
  // writer thread closes write_end.
  UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY));
  ASSERT_TRUE(fd.valid());
  const std::string payload = PAYLOAD;
  // The thread uses locals of this test by reference, so it must be joined before they go out of
  // scope.
  std::thread writer([&] {
    DWORD n = 0;
    // The pauses give the reader time to be waiting when an empty write arrives, so that its read
    // ends with no bytes.
    for (int i = 0; i < 3; ++i) {
      ::WriteFile(write_end, "", 0, &n, nullptr);
      std::this_thread::sleep_for(20ms);
    }
    ::WriteFile(write_end, payload.data(), static_cast<DWORD>(payload.size()), &n, nullptr);
    // One more empty write follows the payload; only closing the handle after it breaks the pipe
    // and ends the input.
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

}  // namespace
}  // namespace vrim
