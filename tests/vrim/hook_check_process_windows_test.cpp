// `vrim hook-check` on Windows as a host runs it, its payload through a pipe
// or from a file: homes in every form Windows parses (trailing dots and
// spaces, "\\?\", "\\.\", UNC shares, past MAX_PATH, names outside the ANSI
// code page, a lone surrogate), an old sentinel that another program holds
// open or that is read-only, and the executable's manifest.
#include <windows.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "extras/windows_files.h"
#include "extras/wine_share.h"
#include "hook_process_fixture.h"
#include "runner/windows_text.h"

namespace vrim_tests {
namespace {

using runner::content_at;
using runner::exists_at;
using runner::long_form;
using runner::names_at;

void write_at(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
}

const std::wstring SENTINEL = L"\\last-seen-version.json";

// A home that holds the record of VERSION, the list of versions shown and
// the lock, nothing else.
void expect_primed_home(const std::wstring& home) {
  EXPECT_EQ(content_at(home + SENTINEL), std::string(RECORD));
  EXPECT_EQ(names_at(home),
            (std::vector<std::wstring>{L"last-seen-version.json", L"last-seen-version.lock",
                                       L"shown-versions.jsonl"}));
}

const char* stdin_name(ChildStdin stdin_from) {
  return stdin_from == ChildStdin::PIPE ? "payload through a pipe" : "payload from a file";
}

class HookWindowsTest : public HookProcessTest {
 protected:
  // A call with QEL_HOME set to `home` as it is, unit for unit.
  ChildResult run_in(const std::wstring& home, ChildStdin stdin_from) {
    ChildRequest request = options();
    request.environment.set("QEL_HOME", runner::from_wide(home));
    extras(request).stdin_from = stdin_from;
    return run(PAYLOAD, request);
  }

  // Runs a first call in `home`, which must show the primer and record it in
  // `where`, then a second one, which must be silent.
  void expect_primed_once(const std::wstring& home, const std::wstring& where,
                          ChildStdin stdin_from) {
    const ChildResult first = run_in(home, stdin_from);
    EXPECT_TRUE(first.status.success()) << first.status.debug();
    EXPECT_TRUE(is_primer_line(first.stdout_bytes));
    EXPECT_EQ(first.stderr_bytes, "");
    if (stdin_from == ChildStdin::PIPE) {
      EXPECT_EQ(first.input_written, PAYLOAD.size()) << "the host's write failed";
    }
    expect_primed_home(where);
    const ChildResult second = run_in(home, stdin_from);
    EXPECT_EQ(second.stdout_bytes, "");
    EXPECT_EQ(second.stderr_bytes, "");
  }

  std::wstring base() const { return scratch().wstring(); }
};

// A home in each form Windows parses is made where Windows puts it, shows
// the primer once and is silent after; no part of it is made under two
// spellings.
TEST_F(HookWindowsTest, HomeInEachFormIsPrimedOnceWhereWindowsPutsIt) {
  const std::wstring deep = std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e');
  const struct {
    const char* name;
    std::wstring prefix;    // before the full path of the row's directory
    std::wstring home;      // QEL_HOME: the prefix, the directory, "\", this
    std::wstring where;     // the home's directory in the row's directory
    std::wstring not_made;  // what a second spelling would have made there
  } rows[] = {
      {"trailing dots", L"", L"home...", L"home", L"home..."},
      {"trailing spaces", L"", L"home  ", L"home", L"home  "},
      {"outside the ANSI code page, with spaces", L"", L"na me \u00e9\u4e2d \U0001F600",
       L"na me \u00e9\u4e2d \U0001F600", L""},
      {"past MAX_PATH", L"", deep + L"\\home", deep + L"\\home", L""},
      {"extended-length", L"\\\\?\\", L"home", L"home", L""},
      {"extended-length past MAX_PATH", L"\\\\?\\", deep, deep, L""},
      {"device namespace", L"\\\\.\\", L"x\\..\\home", L"home", L"x"},
  };
  int n = 0;
  for (const ChildStdin stdin_from : {ChildStdin::PIPE, ChildStdin::FILE}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + stdin_name(stdin_from));
      const std::wstring dir = base() + L"\\" + std::to_wstring(++n);
      expect_primed_once(row.prefix + dir + L"\\" + row.home, dir + L"\\" + row.where, stdin_from);
      if (!row.not_made.empty()) {
        EXPECT_FALSE(exists_at(dir + L"\\" + row.not_made)) << "made under two spellings";
      }
    }
  }
}

// A home on a UNC share is made below the share and nowhere else (it once
// went to "\server\share\..." on the current drive). Under Wine a share is
// a directory of the prefix; Windows has none a test can make, so there
// only a missing share is tried.
TEST_F(HookWindowsTest, HomeOnAShareIsMadeBelowTheShareAndNowhereElse) {
  const std::wstring server = L"vrim-host-" + std::to_wstring(::GetCurrentProcessId());
  const runner::WineShare share(server);
  wchar_t current[MAX_PATH + 1];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, current);
  ASSERT_GT(length, 2u);
  const std::wstring misplaced[] = {std::wstring(current, 2) + L"\\" + server, L"C:\\" + server};
  for (const ChildStdin stdin_from : {ChildStdin::PIPE, ChildStdin::FILE}) {
    SCOPED_TRACE(stdin_name(stdin_from));
    const ChildResult missing = run_in(L"\\\\" + server + L"-none\\share\\qel\\home", stdin_from);
    EXPECT_TRUE(missing.status.success()) << missing.status.debug();
    EXPECT_EQ(missing.stdout_bytes, "");
    EXPECT_TRUE(is_one_error_line(
        missing.stderr_bytes,
        "creating the plugin home \\\\" + runner::from_wide(server) + "-none\\share\\qel: "));
    if (share.ready()) {
      const std::wstring unc = share.unc(), directory = share.directory().wstring();
      const std::wstring tag = std::to_wstring(stdin_from == ChildStdin::PIPE);
      expect_primed_once(unc + L"\\" + tag + L"a\\b\\home...",
                         directory + L"\\" + tag + L"a\\b\\home", stdin_from);
      expect_primed_once(L"\\\\?\\UNC" + unc.substr(1) + L"\\" + tag + L"b",
                         directory + L"\\" + tag + L"b", stdin_from);
    }
    for (const std::wstring& junk : misplaced) {
      EXPECT_FALSE(exists_at(junk)) << runner::from_wide(junk);
      EXPECT_FALSE(exists_at(junk + L"-none")) << runner::from_wide(junk) << "-none";
    }
  }
  if (!share.ready()) std::cout << "[   NOTE   ] no share to prime: " << share.why_not() << "\n";
}

// Record before show: an old sentinel that a scanner, an indexer or an
// editor holds open without sharing delete, or that is read-only, stops the
// call with one error line and nothing on standard output; the old record
// stays, nothing is left beside it, and the next call once the file is free
// shows the primer once.
TEST_F(HookWindowsTest, OldSentinelThatCannotBeReplacedShowsNothingUntilItCan) {
  const struct {
    const char* name;
    bool held;
    bool read_only;
    const char* phrase;
  } rows[] = {
      {"held open, delete not shared", true, false, "replacing the sentinel "},
      {"read-only", false, true, ": it is marked read-only"},
  };
  for (const ChildStdin stdin_from : {ChildStdin::PIPE, ChildStdin::FILE}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + stdin_name(stdin_from));
      fs::remove_all(home());
      fs::create_directories(home());
      const std::wstring sentinel_path = sentinel().wstring();
      write_at(sentinel_path, R"({"version":"9.9.8"})");
      if (row.read_only) ::SetFileAttributesW(sentinel_path.c_str(), FILE_ATTRIBUTE_READONLY);
      const HANDLE holder =
          row.held ? ::CreateFileW(sentinel_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
      if (row.held) {
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
      }

      const ChildResult stopped = run_in(home().wstring(), stdin_from);
      EXPECT_TRUE(stopped.status.success()) << stopped.status.debug();
      EXPECT_EQ(stopped.stdout_bytes, "") << "a primer that could not be recorded";
      EXPECT_TRUE(is_one_error_line(stopped.stderr_bytes, row.phrase));
      EXPECT_NE(stopped.stderr_bytes.find("last-seen-version.json"), std::string::npos);
      if (row.held) ::CloseHandle(holder);
      ::SetFileAttributesW(sentinel_path.c_str(), FILE_ATTRIBUTE_NORMAL);
      EXPECT_EQ(content_at(sentinel_path), R"({"version":"9.9.8"})");
      EXPECT_FALSE(has_temporary(home()));

      expect_primed_once(home().wstring(), home().wstring(), stdin_from);
    }
  }
}

// A lone surrogate in QEL_HOME reaches the system as it is: the call works
// in that very directory or fails naming it ("\udXXX" in its line, which
// is UTF-8); it never works in a directory named with U+FFFD instead. Wine
// stores names in UTF-8 on the Unix side, so there the call fails.
TEST_F(HookWindowsTest, LoneSurrogateInTheHomeIsUsedAsItIs) {
  const std::wstring part = L"s\xD800x";
  for (const ChildStdin stdin_from : {ChildStdin::PIPE, ChildStdin::FILE}) {
    SCOPED_TRACE(stdin_name(stdin_from));
    const std::wstring home = base() + L"\\" + part + L"\\qel";
    const ChildResult result = run_in(home, stdin_from);
    EXPECT_TRUE(result.status.success()) << result.status.debug();
    if (!result.stdout_bytes.empty()) {
      EXPECT_TRUE(is_primer_line(result.stdout_bytes));
      expect_primed_home(home);
    } else {
      EXPECT_TRUE(is_one_error_line(result.stderr_bytes, "s\\ud800x"));
    }
    EXPECT_FALSE(exists_at(base() + L"\\s\xFFFDx")) << "a directory named with U+FFFD";
  }
}

// The executable declares itself long-path aware and asks for no other code
// page than the system's: its application manifest, resource 1 of type
// RT_MANIFEST, as the loader reads it.
TEST(HookWindowsManifestTest, ExecutableDeclaresLongPathAwareness) {
  const std::wstring binary = runner::to_wide(VRIM_BINARY);
  const HMODULE module = ::LoadLibraryExW(
      binary.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << "LoadLibraryExW: " << runner::win32_message(::GetLastError());
  const HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(resource, nullptr) << "no RT_MANIFEST resource 1";
  const HGLOBAL loaded = ::LoadResource(module, resource);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(module, resource));
  ::FreeLibrary(module);
  const std::string aware =
      R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)";
  EXPECT_NE(manifest.find(aware), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("activeCodePage>"), std::string::npos)
      << "an element that sets the code page";
}

}  // namespace
}  // namespace vrim_tests
