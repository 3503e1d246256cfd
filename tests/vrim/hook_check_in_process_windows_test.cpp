// hook-check where it rests on Windows: the wide environment and names that
// are not valid UTF-16, paths in every form Windows parses (trailing dots
// and spaces, "\\?\", "\\.\", UNC shares, past MAX_PATH), an old sentinel
// held open by another process or read-only, reparse points, a pipe whose
// writer writes no bytes. What every platform shares is in
// hook_check_test.cpp; vrim.exe run as a host runs it is in tests/vrim/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "extras/windows_files.h"
#include "extras/wine_share.h"
#include "fd_io.h"
#include "file_system.h"
#include "standard_streams.h"
#include "vrim/hook_check_fixture.h"
#include "windows_path.h"
#include "windows_text.h"

namespace vrim {
namespace {

using vrim_tests::HookCheckTest;
using vrim_tests::MAIN_AGENT_PAYLOAD;
using vrim_tests::path_to_utf8;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prepares and commits at once: a record without a primer in between.
Error record(const std::string& home, std::string_view version) {
  PreparedRecord prepared;
  if (Error error = PreparedRecord::prepare(home, version, prepared)) return error;
  return prepared.commit();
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
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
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
  EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed);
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
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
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
  const std::string payload = MAIN_AGENT_PAYLOAD;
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

// --- Names: every sequence of UTF-16 units, kept --------------------------

TEST(WindowsTextTest, Wtf8KeepsEverySequenceOfUnits) {
  const struct {
    const char* name;
    std::wstring wide;
    std::string narrow;
  } cases[] = {
      {"empty", L"", ""},
      {"ASCII", L"C:\\qel home", "C:\\qel home"},
      {"two bytes", L"\u00e9", "\xc3\xa9"},
      {"three bytes", L"\u4e2d", "\xe4\xb8\xad"},
      {"last unit before the surrogates", L"\ud7ff", "\xed\x9f\xbf"},
      {"surrogate pair", L"\U0001F600", "\xf0\x9f\x98\x80"},
      {"lone high surrogate at the end", L"a\xD800", "a\xed\xa0\x80"},
      {"lone low surrogate at the start", L"\xDC00z", "\xed\xb0\x80z"},
      {"low then high: two lone ones", L"\xDC00\xD800", "\xed\xb0\x80\xed\xa0\x80"},
      {"high, then a pair", L"\xDBFF\xD83D\xDE00", "\xed\xaf\xbf\xf0\x9f\x98\x80"},
      {"highest code point", L"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wtf8_from_wide(c.wide), c.narrow);
    EXPECT_EQ(wide_from_wtf8(c.narrow), c.wide);
  }
}

TEST(WindowsTextTest, BytesThatAreNotWtf8BecomeReplacementCharacters) {
  const struct {
    const char* name;
    std::string narrow;
    std::wstring wide;
  } cases[] = {
      {"a byte no sequence starts with", "a\xff", L"a\xFFFD"},
      {"a continuation byte alone", "\x80", L"\xFFFD"},
      {"overlong '/'", "\xc0\xaf", L"\xFFFD\xFFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", L"\xFFFD\xFFFD\xFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"cut at the end", "x\xe4\xb8", L"x\xFFFD\xFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wide_from_wtf8(c.narrow), c.wide);
  }
}

TEST(WindowsTextTest, PrintableTextSpellsUnpairedSurrogatesOut) {
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"C:\\plain", "C:\\plain"},
      {"C:\\s\xed\xa0\x80x", "C:\\s\\ud800x"},
      {"\xed\xb0\x80\xed\xaf\xbf", "\\udc00\\udbff"},
      {"\xf0\x9f\x98\x80 \xc3\xa9", "\xf0\x9f\x98\x80 \xc3\xa9"},  // well-formed: unchanged
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                            // U+D7FF is no surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.text), c.printed) << c.printed;
}

// --- Paths: parsed as Windows parses them ----------------------------------

TEST(WindowsPathTest, EachFormHasItsRoot) {
  const struct {
    const char* path;
    const char* root;
  } cases[] = {
      {"C:\\Users\\u\\.qel", "C:\\"},
      {"c:\\", "c:\\"},
      {"\\\\server\\share\\qel\\home", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server", "\\\\server"},
      {"\\\\?\\C:\\qel", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\server\\share\\qel", "\\\\?\\UNC\\server\\share\\"},
      {"\\\\?\\unc\\server\\share\\qel", "\\\\?\\unc\\server\\share\\"},
      {"\\\\?\\Volume{0b1c}\\qel", "\\\\?\\Volume{0b1c}\\"},
      {"\\\\.\\C:\\qel", "\\\\.\\C:\\"},
      {"\\\\.\\UNC\\server\\share\\qel", "\\\\.\\UNC\\server\\share\\"},
      {"relative\\qel", ""},
      {"\\rooted\\qel", ""},
      {"C:drive-relative", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.path).substr(0, root_length(c.path)), c.root) << c.path;
  }
}

TEST(WindowsPathTest, EveryFileCallGetsTheExtendedLengthForm) {
  const struct {
    const char* path;
    std::wstring extended;
  } cases[] = {
      {"C:\\qel\\last-seen-version.json", L"\\\\?\\C:\\qel\\last-seen-version.json"},
      {"\\\\server\\share\\qel", L"\\\\?\\UNC\\server\\share\\qel"},
      {"\\\\?\\C:\\qel...", L"\\\\?\\C:\\qel..."},
      {"\\\\?\\UNC\\server\\share\\qel", L"\\\\?\\UNC\\server\\share\\qel"},
      {"\\\\.\\C:\\qel", L"\\\\?\\C:\\qel"},
      {"C:\\s\xed\xa0\x80", L"\\\\?\\C:\\s\xD800"},
      {"relative\\qel", L"relative\\qel"},  // not full: left to the system
  };
  for (const auto& c : cases) EXPECT_EQ(extended_length_path(c.path), c.extended) << c.path;
}

// What GetFullPathNameW makes of a home, with the "\\?\" form taken as it is.
TEST(WindowsPathTest, HomeIsMadeFullAsWindowsParsesIt) {
  const struct {
    const char* path;
    const char* full;
  } cases[] = {
      {"C:\\x\\home...", "C:\\x\\home"},
      {"C:\\x\\home  ", "C:\\x\\home"},
      {"C:\\x\\home. .", "C:\\x\\home"},
      {"C:/x/y/../home/", "C:\\x\\home"},
      {"C:\\x\\.\\home\\\\", "C:\\x\\home"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\..\\..\\qel", "\\\\server\\share\\qel"},
      {"//server/share/qel/", "\\\\server\\share\\qel"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\?\\C:\\x\\..\\home...", "\\\\?\\C:\\x\\..\\home..."},
      {"\\\\?\\C:\\x\\", "\\\\?\\C:\\x"},
      {"\\\\.\\C:\\x\\..\\home", "\\\\.\\C:\\home"},
      {"C:\\s\xed\xa0\x80x", "C:\\s\xed\xa0\x80x"},
  };
  for (const auto& c : cases) {
    std::string full;
    DWORD error = ERROR_SUCCESS;
    EXPECT_TRUE(full_path(c.path, full, error)) << c.path << ": " << windows_error_text(error);
    EXPECT_EQ(full, c.full) << c.path;
  }
  // A relative home is taken from the current directory.
  wchar_t current[MAX_PATH + 1];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, current);
  ASSERT_GT(length, 0u);
  std::string full;
  DWORD error = ERROR_SUCCESS;
  ASSERT_TRUE(full_path("rel\\home", full, error));
  EXPECT_EQ(full, join_path(wtf8_from_wide(std::wstring(current, length)), "rel\\home"));
}

TEST(WindowsPathTest, DirectoriesAreMadeOnlyBelowTheRoot) {
  const struct {
    const char* home;
    std::vector<std::string> made;
  } cases[] = {
      {"C:\\a\\b", {"C:\\a", "C:\\a\\b"}},
      {"C:\\", {}},
      {"\\\\server\\share\\a\\b", {"\\\\server\\share\\a", "\\\\server\\share\\a\\b"}},
      {"\\\\server\\share", {}},
      {"\\\\?\\UNC\\server\\share\\a", {"\\\\?\\UNC\\server\\share\\a"}},
      {"\\\\?\\C:\\a\\b...", {"\\\\?\\C:\\a", "\\\\?\\C:\\a\\b..."}},
      {"\\\\?\\Volume{0b1c}\\a", {"\\\\?\\Volume{0b1c}\\a"}},
      {"\\\\.\\C:\\a", {"\\\\.\\C:\\a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::directories_to(c.home), c.made) << c.home;
}

using runner::content_at;
using runner::exists_at;
using runner::names_at;

// What a primed home holds: the record of 9.9.9, the list of versions shown
// and the lock, nothing else.
void expect_primed_home(const std::wstring& home) {
  EXPECT_EQ(content_at(home + L"\\last-seen-version.json"), R"({"version":"9.9.9"})");
  EXPECT_EQ(content_at(home + L"\\shown-versions.jsonl"), "\"9.9.9\"\n");
  EXPECT_EQ(names_at(home),
            (std::vector<std::wstring>{L"last-seen-version.json", L"last-seen-version.lock",
                                       L"shown-versions.jsonl"}));
}

// Removes the directory at the full path `path` with the files in it,
// through the extended-length form: a name that ends in dots cannot be
// reached otherwise.
void remove_literally(const std::wstring& path) {
  for (const std::wstring& name : names_at(path)) {
    const std::wstring file = extended_length_path(wtf8_from_wide(path + L"\\" + name));
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(file.c_str());
  }
  ::RemoveDirectoryW(extended_length_path(wtf8_from_wide(path)).c_str());
}

// Sets this process's current directory for the length of a scope.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::wstring& directory) {
    wchar_t saved[MAX_PATH + 1];
    saved_.assign(saved, ::GetCurrentDirectoryW(MAX_PATH + 1, saved));
    ::SetCurrentDirectoryW(directory.c_str());
  }
  ~ScopedCurrentDirectory() { ::SetCurrentDirectoryW(saved_.c_str()); }

 private:
  std::wstring saved_;
};

// A home in each form Windows parses is created where Windows puts it,
// primed once and silent after; the parts of the home are never made twice
// under two spellings ("home..." and "home").
TEST_F(HookCheckTest, HomeInEachFormIsPrimedOnceWhereWindowsPutsIt) {
  const std::wstring base = home_.path().wstring();
  const std::wstring deep =
      std::wstring(100, L'd') + L"\\" + std::wstring(100, L'e') + L"\\" + std::wstring(100, L'f');
  std::wstring slashed = base + L"\\d\\home";
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  const struct {
    const char* name;
    std::wstring home;   // QEL_HOME
    std::wstring where;  // the directory Windows makes of it
    std::wstring not_made;
  } rows[] = {
      {"trailing dots", base + L"\\a\\home...", base + L"\\a\\home", base + L"\\a\\home..."},
      {"trailing spaces", base + L"\\b\\home  ", base + L"\\b\\home", base + L"\\b\\home  "},
      {"trailing dots and spaces", base + L"\\c\\home. .", base + L"\\c\\home",
       base + L"\\c\\home. ."},
      {"forward slashes", slashed, base + L"\\d\\home", L""},
      {"dot and dot-dot parts", base + L"\\e\\x\\..\\.\\home", base + L"\\e\\home",
       base + L"\\e\\x"},
      {"a separator at the end", base + L"\\f\\home\\", base + L"\\f\\home", L""},
      {"outside the ANSI code page, with spaces", base + L"\\g\\na me \u00e9\u4e2d \U0001F600",
       base + L"\\g\\na me \u00e9\u4e2d \U0001F600", L""},
      {"extended-length", L"\\\\?\\" + base + L"\\h\\home", base + L"\\h\\home", L""},
      // The "\\?\" form is not parsed: its dots are part of the name.
      {"extended-length, trailing dots kept", L"\\\\?\\" + base + L"\\i\\home...",
       base + L"\\i\\home...", base + L"\\i\\home"},
      {"device namespace", L"\\\\.\\" + base + L"\\j\\x\\..\\home", base + L"\\j\\home",
       base + L"\\j\\x"},
      {"longer than MAX_PATH", base + L"\\k\\" + deep, base + L"\\k\\" + deep, L""},
      {"extended-length, longer than MAX_PATH", L"\\\\?\\" + base + L"\\l\\" + deep + L"\\g",
       base + L"\\l\\" + deep + L"\\g", L""},
      {"relative to the current directory", L"m\\home", base + L"\\m\\home", L""},
      {"rooted on the current drive", base.substr(2) + L"\\n\\home", base + L"\\n\\home", L""},
  };
  const ScopedCurrentDirectory current(base);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.qel_home = wtf8_from_wide(row.home);
    std::string out;
    const HookOutcome first = call(MAIN_AGENT_PAYLOAD, out);
    EXPECT_TRUE(first.primed) << first.error.message();
    EXPECT_EQ(first.error.message(), "");
    expect_primed_home(row.where);
    if (!row.not_made.empty()) {
      EXPECT_FALSE(exists_at(row.not_made)) << "made under two spellings";
    }
    const HookOutcome again = call(MAIN_AGENT_PAYLOAD, out);
    EXPECT_FALSE(again.primed);
    EXPECT_EQ(out, "");
    EXPECT_EQ(again.error.message(), "");
  }
  remove_literally(base + L"\\i\\home...");
}

// A home on a UNC share is created below the share, never as a path on the
// current drive ("\\server\share\qel" once made C:\server\share\qel). Under
// Wine a share is a directory of its prefix; Windows has none a test can
// make, and a share that does not exist shows the rest there.
TEST_F(HookCheckTest, HomeOnAShareIsMadeBelowTheShareAndNowhereElse) {
  const std::wstring server = L"vrim-share-" + std::to_wstring(::GetCurrentProcessId());
  const runner::WineShare share(server);
  // Where a home taken for a path on the current drive would land.
  const std::wstring drive_root = home_.path().wstring().substr(0, 3);
  const std::wstring misplaced[] = {drive_root + server, L"C:\\" + server};
  struct Row {
    const char* name;
    std::wstring home;
    std::wstring where;  // empty: no share, the call fails
  };
  std::vector<Row> rows = {
      {"a share that does not exist", L"\\\\" + server + L"-none\\share\\qel\\home", L""},
  };
  if (share.ready()) {
    const std::wstring unc = share.unc(), directory = share.directory().wstring();
    std::wstring slashed = unc + L"\\c\\home";
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    rows.push_back({"the share itself", unc, directory});
    rows.push_back({"UNC", unc + L"\\a\\b\\home", directory + L"\\a\\b\\home"});
    rows.push_back({"extended-length UNC", L"\\\\?\\UNC" + unc.substr(1) + L"\\b\\home",
                    directory + L"\\b\\home"});
    rows.push_back({"UNC with forward slashes", slashed, directory + L"\\c\\home"});
    rows.push_back({"UNC, trailing dots", unc + L"\\d\\home...", directory + L"\\d\\home"});
  } else {
    std::cout << "[   NOTE   ] only a missing share is tried: " << share.why_not() << "\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.qel_home = wtf8_from_wide(row.home);
    std::string out;
    const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
    if (row.where.empty()) {
      EXPECT_FALSE(outcome.primed);
      EXPECT_EQ(out, "");
      EXPECT_EQ(
          outcome.error.message().rfind(
              "creating the plugin home \\\\" + wtf8_from_wide(server) + "-none\\share\\qel:", 0),
          0u)
          << outcome.error.message();
    } else {
      EXPECT_TRUE(outcome.primed) << outcome.error.message();
      expect_primed_home(row.where);
      EXPECT_FALSE(call(MAIN_AGENT_PAYLOAD, out).primed);
    }
    for (const std::wstring& junk : misplaced) {
      EXPECT_FALSE(exists_at(junk)) << wtf8_from_wide(junk);
      EXPECT_FALSE(exists_at(junk + L"-none")) << wtf8_from_wide(junk) << "-none";
    }
  }
}

// Whether the volume that holds `directory` renames with POSIX semantics,
// replacing a file that is still open elsewhere with delete shared.
bool volume_renames_with_posix_semantics(const std::wstring& directory) {
  const HANDLE handle = ::CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD flags = 0;
  const bool known =
      handle != INVALID_HANDLE_VALUE &&
      ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  return known && (flags & 0x400) != 0;  // FILE_SUPPORTS_POSIX_UNLINK_RENAME
}

// Record before show: an old sentinel that cannot be replaced (a program
// holds it open without sharing delete, as virus scanners, indexers and
// editors do; or it is read-only) stops the call before anything is shown,
// with one error, the old sentinel as it was and nothing left behind. Once
// the file is free, the next call shows the primer once.
TEST_F(HookCheckTest, OldSentinelThatCannotBeReplacedStopsTheCallBeforeThePrimer) {
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const bool posix_renames = volume_renames_with_posix_semantics(home_.path().wstring());
  const struct {
    const char* name;
    DWORD access;  // 0: not held open
    DWORD share;
    bool read_only;
    bool replaced_anyway;  // replaced where the volume renames with POSIX semantics
    const char* why;
  } rows[] = {
      {"held for reading, delete not shared", GENERIC_READ, FILE_SHARE_READ, false, false, ""},
      {"held for writing, delete not shared", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, false, false, ""},
      {"held with every kind of sharing", GENERIC_READ, SHARE_ALL, false, true, ""},
      {"read-only attribute", 0, 0, true, false, ": it is marked read-only"},
      {"read-only and held", GENERIC_READ, FILE_SHARE_READ, true, false,
       ": it is marked read-only"},
  };
  const std::wstring sentinel_path = sentinel().wstring();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a home that only ever showed 1.0.0.
    fs::remove(home_.path() / SHOWN_VERSIONS_FILE_NAME);
    put(sentinel(), R"({"version":"1.0.0"})");
    if (row.read_only) ::SetFileAttributesW(sentinel_path.c_str(), FILE_ATTRIBUTE_READONLY);
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (row.access != 0) {
      holder = ::CreateFileW(sentinel_path.c_str(), row.access, row.share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }
    std::string out;
    const HookOutcome held = call(MAIN_AGENT_PAYLOAD, out);
    if (row.replaced_anyway && posix_renames) {
      EXPECT_TRUE(held.primed) << held.error.message();
    } else {
      EXPECT_FALSE(held.primed);
      EXPECT_EQ(out, "") << "nothing shown that could not be recorded";
      const std::string expected = "replacing the sentinel " + path_to_utf8(sentinel()) + row.why;
      EXPECT_EQ(held.error.message().rfind(expected, 0), 0u) << held.error.message();
      EXPECT_EQ(slurp(sentinel()), R"({"version":"1.0.0"})");
    }
    EXPECT_FALSE(has_temporary());
    EXPECT_TRUE(lock_free());
    if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    ::SetFileAttributesW(sentinel_path.c_str(), FILE_ATTRIBUTE_NORMAL);

    if (!held.primed) {
      const HookOutcome freed = call(MAIN_AGENT_PAYLOAD, out);
      EXPECT_TRUE(freed.primed) << freed.error.message();
    }
    EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
    const HookOutcome after = call(MAIN_AGENT_PAYLOAD, out);
    EXPECT_FALSE(after.primed);
    EXPECT_EQ(out, "");
  }
}

// A home whose name holds a lone surrogate is used as it is: the call works
// in that very directory, or fails naming it; it never works in a directory
// named with U+FFFD in its place. (Wine cannot store such a name: its files
// are named in UTF-8 on the Unix side, so there the call fails naming it.)
TEST_F(HookCheckTest, HomeWithALoneSurrogateIsUsedAsItIs) {
  const std::wstring base = home_.path().wstring();
  for (const std::wstring& part : {std::wstring(L"s\xD800x"), std::wstring(L"\xDC00")}) {
    const std::wstring home = base + L"\\" + part + L"\\qel";
    settings_.qel_home = wtf8_from_wide(home);
    std::string out;
    const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
    if (outcome.primed) {
      expect_primed_home(home);
      const std::vector<std::wstring> names = names_at(base);
      EXPECT_NE(std::find(names.begin(), names.end(), part), names.end());
    } else {
      EXPECT_EQ(out, "");
      // The system was handed the name itself, and the message names it.
      EXPECT_NE(outcome.error.message().find(wtf8_from_wide(base + L"\\" + part)),
                std::string::npos)
          << printable_text(outcome.error.message());
    }
    std::wstring replaced = part;
    std::replace_if(
        replaced.begin(), replaced.end(), [](wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; },
        L'\xFFFD');
    EXPECT_FALSE(exists_at(base + L"\\" + replaced)) << "a directory named with U+FFFD";
  }
}

// The environment's values come as they are set, lone surrogates included:
// the home names the directory that was named, and two versions that
// differ only there stay different (and are refused, since the record and
// the envelope are UTF-8).
TEST_F(HookCheckTest, LoneSurrogatesInTheEnvironmentAreKeptAndVersionsWithThemRefused) {
  const std::wstring home = home_.path().wstring() + L"\\h\xD800\\qel";
  for (const wchar_t* version : {L"9.9.\xD800", L"9.9.\xDC00",
                                 L"\xDBFF"
                                 L"9.9.9"}) {
    SCOPED_TRACE(wtf8_from_wide(version));
    ScopedVariable qel(L"QEL_HOME", home.c_str()), pinned(L"QEL_OVERRIDE_PKG_VERSION", version);
    const HookSettings settings = settings_from_environment();
    EXPECT_EQ(wide_from_wtf8(settings.qel_home), home);
    EXPECT_EQ(wide_from_wtf8(settings.version_override), version);
    const Error refused = check_recordable_version(settings.version_override);
    EXPECT_NE(refused.message().find("not well-formed UTF-8"), std::string::npos)
        << refused.message();

    settings_.qel_home = path_to_utf8(home_.path());
    settings_.version_override = settings.version_override;
    std::string out;
    const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
    EXPECT_FALSE(outcome.primed);
    EXPECT_EQ(out, "");
    EXPECT_EQ(outcome.error.message().rfind("using the package version", 0), 0u)
        << outcome.error.message();
    EXPECT_FALSE(sentinel_exists());
  }
  ScopedVariable first(L"QEL_OVERRIDE_PKG_VERSION", L"9.9.\xD800");
  const std::string high = settings_from_environment().version_override;
  ScopedVariable second(L"QEL_OVERRIDE_PKG_VERSION", L"9.9.\xDC00");
  EXPECT_NE(settings_from_environment().version_override, high);
}

}  // namespace
}  // namespace vrim
