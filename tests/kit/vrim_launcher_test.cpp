// vrim-launcher.exe, copied as vrim.exe into a folder of its own with a
// vrim.cmdline beside it: the command line it runs, the arguments it
// appends, the streams and exit code it passes on, and what it says when
// there is nothing to run.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_paths.h"
#include "runner/child_runner.h"
#include "runner/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LauncherTest : public testing::Test {
 protected:
  LauncherTest() { fs::copy_file(LAUNCHER_EXECUTABLE, launcher()); }

  fs::path launcher() const { return dir_.path() / "vrim.exe"; }

  void write_command_line(const std::string& line) const {
    std::ofstream(dir_.path() / "vrim.cmdline", std::ios::binary) << line;
  }

  // `settle`: how long what the launcher leaves behind may go on once it
  // exited (none: it is killed at once).
  runner::ChildResult run(std::vector<std::string> arguments, std::string input = {},
                          runner::EnvChanges environment = {},
                          std::optional<std::chrono::milliseconds> settle = {}) const {
    runner::ChildRequest request;
    request.program = launcher();
    request.arguments = std::move(arguments);
    request.input = std::move(input);
    request.environment = std::move(environment);
    request.time_limit = std::chrono::seconds(60);
    request.settle_time = settle;
    return runner::run_child(request);
  }

  void write_command_bytes(const std::string& bytes) const {
    std::ofstream(dir_.path() / "vrim.cmdline", std::ios::binary) << bytes;
  }

  const runner::TempDir dir_{"launcher-test-"};
};

// A word of the command line that names a file beside the launcher becomes
// its full path; the launcher's own arguments follow as given; the command
// gets the launcher's standard input and its environment.
TEST_F(LauncherTest, RunsTheCommandLineBesideItWithItsOwnArgumentsAppended) {
  fs::create_directory(dir_.path() / "tools");
  fs::copy_file(PROBE_EXECUTABLE, dir_.path() / "tools" / "probe one.exe");
  write_command_line("\xEF\xBB\xBF\r\n\"tools\\probe one.exe\" --first \"two words\"\r\n");
  runner::EnvChanges environment;
  environment.set("LAUNCHER_TEST_VARIABLE", "seen");
  const runner::ChildResult result =
      run({"hook-check", "a \"quoted\" word"}, "payload", environment);
  ASSERT_TRUE(result.status.success()) << result.status.debug() << result.stderr_bytes;
  const std::string first_line = result.stdout_bytes.substr(0, result.stdout_bytes.find('\n'));
  const json report = json::parse(first_line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << result.stdout_bytes;
  const std::vector<std::string> argv = report["argv"];
  ASSERT_EQ(argv.size(), 5u) << report.dump();
  EXPECT_EQ(fs::path(argv[0]).filename(), "probe one.exe");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--first", "two words", "hook-check", "a \"quoted\" word"}));
  EXPECT_NE(report["environ"].dump().find("LAUNCHER_TEST_VARIABLE=seen"), std::string::npos);
  EXPECT_EQ(result.stderr_bytes, "payload") << "the probe writes its input back on stderr";
}

TEST_F(LauncherTest, EndsWithTheCommandsExitCode) {
  fs::copy_file(PROBE_EXECUTABLE, dir_.path() / "probe.exe");
  write_command_line("probe.exe");
  for (const int code : {0, 1, 2, 70, 255}) {
    runner::EnvChanges environment;
    environment.set("PROBE_MODE", "print");
    environment.set("PROBE_EXIT_CODE", std::to_string(code));
    const runner::ChildResult result = run({}, {}, environment);
    EXPECT_EQ(result.status.code(), code) << result.status.debug();
    EXPECT_EQ(result.stdout_bytes, "printed\n");
  }
}

// Our vrim behind the launcher keeps the contract's first call.
TEST_F(LauncherTest, CarriesAHookCallThrough) {
  fs::create_directory(dir_.path() / "real");
  fs::copy_file(VRIM_BINARY, dir_.path() / "real" / "vrim.exe");
  write_command_line("real\\vrim.exe");
  const fs::path home = dir_.path() / "home";
  runner::EnvChanges environment;
  environment.set("QEL_HOME", home.string());
  environment.set("QEL_OVERRIDE_PKG_VERSION", "9.9.9");
  environment.remove("VRIM_ECHO_COMMUNE");
  const runner::ChildResult result =
      run({"hook-check"}, R"({"session_id":"launcher"})", environment);
  EXPECT_TRUE(result.status.success()) << result.status.debug() << result.stderr_bytes;
  EXPECT_NE(result.stdout_bytes.find("<qel-primer>"), std::string::npos) << result.stdout_bytes;
  EXPECT_TRUE(fs::exists(home / "last-seen-version.json"));
}

// What the command leaves running when it ends runs on, as it would had the
// caller started the command itself: the launcher hides nothing.
TEST_F(LauncherTest, LetsWhatTheCommandLeftBehindRunOn) {
  fs::copy_file(PROBE_EXECUTABLE, dir_.path() / "probe.exe");
  write_command_line("probe.exe");
  const fs::path late = dir_.path() / "written-late";
  runner::EnvChanges environment;
  environment.set("PROBE_MODE", "leave-late");
  environment.set("PROBE_FILE", late.string());
  const runner::ChildResult result = run({}, {}, environment, std::chrono::seconds(10));
  EXPECT_TRUE(result.status.success()) << result.status.debug() << result.stderr_bytes;
  EXPECT_TRUE(fs::exists(late)) << "the command's leftover process was killed with the launcher";
}

// The UTF-16 of `text` in the given byte order, after its byte-order mark.
std::string utf16_bytes(const std::wstring& text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const wchar_t c : text) {
    const char high = static_cast<char>((c >> 8) & 0xFF);
    const char low = static_cast<char>(c & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// `text` in code page `code_page`.
std::string in_code_page(const std::wstring& text, UINT code_page) {
  const int size = ::WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
  return bytes;
}

// vrim.cmdline as Windows users write it: Windows PowerShell 5.1's `>`
// (UTF-16LE with its mark), an editor's UTF-8 with or without a mark, and
// cmd's `echo ... >` (the console's code page, the OEM one where there is
// no console): a program named with a letter outside ASCII runs from each.
TEST_F(LauncherTest, ReadsTheCommandFileInTheEncodingsWindowsWritesIt) {
  fs::copy_file(PROBE_EXECUTABLE, dir_.path() / L"prob\u00e9.exe");
  const std::wstring line = L"prob\u00e9.exe\r\n";
  const UINT console = ::GetConsoleOutputCP() != 0 ? ::GetConsoleOutputCP() : ::GetOEMCP();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE with its mark", utf16_bytes(line, false)},
      {"UTF-16BE with its mark", utf16_bytes(line, true)},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + in_code_page(line, CP_UTF8)},
      {"UTF-8", in_code_page(line, CP_UTF8)},
      {"the console's code page", in_code_page(line, console)},
  };
  runner::EnvChanges environment;
  environment.set("PROBE_MODE", "print");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_command_bytes(c.bytes);
    const runner::ChildResult result = run({}, {}, environment);
    EXPECT_TRUE(result.status.success()) << result.status.debug() << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "printed\n");
  }
  // Each message names the encoding it read the file in.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } unreadable[] = {
      {"UTF-16LE", utf16_bytes(L"no-such-program-here.exe", false), "(read as UTF-16LE)"},
      {"ill-formed UTF-8 with a mark", "\xEF\xBB\xBFno-such-\xFF.exe",
       "(read as UTF-8, with ill-formed bytes)"},
      {"UTF-16 without its mark", std::string("n\0o\0", 4), "(read as UTF-8) holds a NUL"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    write_command_bytes(c.bytes);
    const runner::ChildResult result = run({});
    EXPECT_EQ(result.status.code(), 127) << result.status.debug();
    EXPECT_NE(result.stderr_bytes.find(c.says), std::string::npos) << result.stderr_bytes;
  }
}

// A command line that names the launcher's own file, however it spells it,
// is refused at once rather than started again and again; so is a copy of
// the launcher, by the copy.
TEST_F(LauncherTest, RefusesToRunItselfInAnySpelling) {
  const std::wstring folder = dir_.path().wstring();
  std::wstring shortened(MAX_PATH, L'\0');
  shortened.resize(::GetShortPathNameW(folder.c_str(), shortened.data(), MAX_PATH));
  fs::copy_file(LAUNCHER_EXECUTABLE, dir_.path() / "copy.exe");
  const struct {
    const char* name;
    std::wstring line;
  } cases[] = {
      {"its short folder name", L"\"" + shortened + L"\\vrim.exe\""},
      {"its \\\\?\\ form", L"\"\\\\?\\" + folder + L"\\vrim.exe\""},
      {"a dot in the path", L"\"" + folder + L"\\.\\vrim.exe\""},
      {"upper case", L"VRIM.EXE"},
      {"a copy of the launcher", L"copy.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_command_bytes(in_code_page(c.line, CP_UTF8));
    const runner::ChildResult result = run({"hook-check"});
    EXPECT_EQ(result.status.code(), 127) << result.status.debug() << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find("runs this launcher itself"), std::string::npos)
        << result.stderr_bytes;
  }
}

// Nothing to run: one line on stderr naming the file, and status 127.
TEST_F(LauncherTest, SaysWhatIsMissingWhenThereIsNothingToRun) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::optional<std::string_view> content;  // none: no vrim.cmdline at all
    const char* says;
  } cases[] = {
      {"no file", std::nullopt, "vrim.cmdline: "},
      {"empty file", " \r\n\r\n"sv, "vrim.cmdline (read as UTF-8) holds no command line"},
      {"no such program", "no-such-program-here.exe"sv, "cannot run no-such-program-here.exe"},
      {"itself", "vrim.exe hook-check"sv, "runs this launcher itself"},
      {"itself without .exe", "vrim"sv, "runs this launcher itself"},
      {"a NUL character", "no-such-program-here.exe\0 --never-run"sv, "holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "vrim.cmdline");
    if (c.content) write_command_line(std::string(*c.content));
    const runner::ChildResult result = run({"hook-check"});
    EXPECT_EQ(result.status.code(), 127) << result.status.debug();
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_EQ(result.stderr_bytes.rfind("vrim-launcher: ", 0), 0u) << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find(c.says), std::string::npos) << result.stderr_bytes;
    EXPECT_EQ(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 1);
  }
}

}  // namespace
