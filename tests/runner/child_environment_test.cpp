// The text a child is started with: its environment under each system's
// rule for names, and the Windows command line. Plain text, so these rows
// run on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_runner.h"
#include "command_line.h"

#ifdef _WIN32
#include <windows.h>

#include "windows_text.h"
#endif

namespace runner {
namespace {

std::vector<std::string> sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(EnvChangesTest, NamesCompareAsTheSystemComparesThem) {
  EnvChanges changes;
  changes.set("Path", "first");
  changes.set("PATH", "last");
  changes.remove("temp");
  changes.set("New", "");
  const std::vector<std::string> base = {"PATH=x", "Path=y",       "TEMP=t",
                                         "TMP=u",  "=C:=C:\\work", "PATHEXT=.EXE"};
  // Windows: one variable whatever the case, spelt as its last change was;
  // a name that begins with '=' is the part up to the next '='.
  EXPECT_EQ(
      sorted(changes.apply(base, NameCase::IGNORED)),
      (std::vector<std::string>{"=C:=C:\\work", "New=", "PATH=last", "PATHEXT=.EXE", "TMP=u"}));
  // POSIX: names that differ in case are different variables.
  EXPECT_EQ(sorted(changes.apply(base, NameCase::EXACT)),
            (std::vector<std::string>{"=C:=C:\\work", "New=", "PATH=last", "PATHEXT=.EXE",
                                      "Path=first", "TEMP=t", "TMP=u"}));
}

// The rules the C runtime and CommandLineToArgvW split a command line by:
// backslashes are literal except before a quote, where each pair gives one
// and an odd one escapes the quote.
TEST(WindowsCommandLineTest, EachArgumentIsQuotedSoThatItSplitsBackExactly) {
  const struct {
    std::string argument;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"\"", "\"\\\"\""},
      {"back\\slash", "back\\slash"},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"one\\\"", "\"one\\\\\\\"\""},
      {"two\\\\\"q", "\"two\\\\\\\\\\\"q\""},
      {"trailing\\\\", "trailing\\\\"},
      {"trailing \\\\", "\"trailing \\\\\\\\\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(windows_argument(c.argument), c.written);
  }
  EXPECT_EQ(windows_command_line({"C:\\tools\\vrim.exe", "hook-check", "", "a b"}),
            "C:\\tools\\vrim.exe hook-check \"\" \"a b\"");
}

#ifdef _WIN32
// Every sequence of UTF-16 units comes back from its narrow form, an
// unpaired surrogate included, so that a test can hand a child any name or
// value Windows can hold.
TEST(WindowsTextTest, NarrowTextKeepsEverySequenceOfUnits) {
  const struct {
    std::wstring wide;
    std::string narrow;
  } cases[] = {
      {L"", ""},
      {L"plain", "plain"},
      {L"gr\u00fc\u00df \u20ac", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {L"s\xD800x", "s\xED\xA0\x80x"},
      {L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_wide(c.wide), c.narrow);
    EXPECT_EQ(to_wide(c.narrow), c.wide);
  }
  EXPECT_EQ(to_wide("a\xFF\xC0\xAF"), L"a\xFFFD\xFFFD\xFFFD") << "not UTF-8 at all";
}

// The system's own splitter gives every argument back.
TEST(WindowsCommandLineTest, CommandLineToArgvGivesTheArgumentsBack) {
  const std::vector<std::string> arguments = {
      "C:\\probe.exe", "",      " ",  "\"",          "\\",     "\\\\\"",
      "a\\\"b",        "x y\\", "\t", "caf\xC3\xA9", "end\\\\"};
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(to_wide(windows_command_line(arguments)).c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) back.push_back(from_wide(split[i]));
  ::LocalFree(split);
  EXPECT_EQ(back, arguments);
}
#endif

}  // namespace
}  // namespace runner
