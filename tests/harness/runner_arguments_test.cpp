#include "runner_arguments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace harness {
namespace {

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  // A piece of the one-line error, or null when the command line is valid.
  const char* error;
};

TEST(RunnerArgumentsTest, RefusesWhatTheRunnerWouldNotActOnAsWritten) {
  const ArgumentsCase cases[] = {
      {"nothing", {}, nullptr},
      {"help", {"--help"}, nullptr},
      {"every flag in its own form",
       {"--gtest_filter=*.sentinel_*:-*echo*",
        "--gtest_list_tests",
        "--gtest_shuffle=1",
        "--gtest_repeat=-1",
        "--gtest_random_seed=99999",
        "--gtest_color=auto",
        "--gtest_output=json:report.json",
        "--gtest_output=xml",
        "--gtest_brief=0",
        "--gtest_print_time=false",
        "--gtest_also_run_disabled_tests=TRUE",
        "--gtest_death_test_style=threadsafe",
        "--gtest_stream_result_to=localhost:9000",
        "--gtest_fail_fast",
        "--gtest_stack_trace_depth=0",
        "--gtest_catch_exceptions=0",
        "--gtest_recreate_environments_when_repeating",
        "--gtest_print_utf8=1",
        "--gtest_throw_on_failure=false",
        "--gtest_break_on_failure=0",
        "--gtest_death_test_use_fork=0"},
       nullptr},
      {"an empty filter", {"--gtest_filter="}, nullptr},
      {"mistyped flag", {"--gtest_filtr=*echo*"}, "unknown flag \"--gtest_filtr\""},
      {"unknown flag", {"--gtest_bogus"}, "unknown flag \"--gtest_bogus\""},
      {"unknown flag after a good one", {"--gtest_shuffle", "--gtest_bogus=1"}, "--gtest_bogus"},
      {"flag name in upper case", {"--gtest_FILTER=x"}, "unknown flag \"--gtest_FILTER\""},
      {"one dash", {"-gtest_filter=*echo*"}, "\"-gtest_filter=*echo*\" is not read by the runner"},
      {"a slash", {"/gtest_filter=*echo*"}, "\"/gtest_filter=*echo*\" is not read by the runner"},
      {"a dash in the prefix", {"--gtest-filter=x"}, "is not read by the runner"},
      {"repeat not a number", {"--gtest_repeat=abc"}, "the value of --gtest_repeat must be"},
      {"repeat beyond 32 bits", {"--gtest_repeat=2147483648"}, "--gtest_repeat must be"},
      // Read as the runner reads a number: white space, a sign and leading
      // zeros are part of it.
      {"repeat as strtol reads it",
       {"--gtest_repeat= 5", "--gtest_repeat=+2", "--gtest_random_seed=000000000042"},
       nullptr},
      {"repeat with trailing text", {"--gtest_repeat=5 "}, "--gtest_repeat must be"},
      {"repeat far beyond 32 bits", {"--gtest_repeat=99999999999999999999"}, "must be"},
      {"an empty repeat", {"--gtest_repeat="}, "--gtest_repeat must be"},
      {"repeat without a value", {"--gtest_repeat"}, "--gtest_repeat must be"},
      {"filter without a value", {"--gtest_filter"}, "--gtest_filter must be"},
      {"unknown report format", {"--gtest_output=foo:bar"}, "--gtest_output must be json or xml"},
      {"report format in upper case", {"--gtest_output=JSON"}, "--gtest_output must be"},
      {"a boolean the runner would read as true",
       {"--gtest_shuffle=no"},
       "--gtest_shuffle must be"},
      {"an empty boolean", {"--gtest_list_tests="}, "--gtest_list_tests must be"},
      {"unknown colour", {"--gtest_color=green"}, "--gtest_color must be"},
      {"unknown death test style", {"--gtest_death_test_style=slow"}, "must be fast or threadsafe"},
      {"stream target without a port", {"--gtest_stream_result_to=localhost"}, "HOST:PORT"},
      // Split at the first colon, this names host "" and port ":1:9000".
      {"stream target of a bare IPv6 address", {"--gtest_stream_result_to=::1:9000"}, "HOST:PORT"},
      {"the runner's own flag for a death test's child",
       {"--gtest_internal_run_death_test=x.cc|1|0|3"},
       "unknown flag \"--gtest_internal_run_death_test\""},
      {"a test's name where a filter was meant",
       {"sentinel_present_no_emit"},
       "unexpected argument \"sentinel_present_no_emit\": the suite takes none of its own"},
      {"short help", {"-h"}, "unexpected argument \"-h\""},
      {"a lone double dash", {"--"}, "unexpected argument \"--\""},
      {"an unknown internal flag", {"--gtest_internal_bogus"}, "unknown flag"},
      {"a missing flag file",
       {"--gtest_flagfile=/nonexistent/flags"},
       "the flag file cannot be read"},
      {"a directory for a flag file", {"--gtest_flagfile=."}, "it is not a regular file"},
  };
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> error = invalid_runner_arguments(c.arguments);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << "one line: " << *error;
  }
}

// A flag file's lines are held to the same rules, each line whole, as the
// runner reads them.
TEST(RunnerArgumentsTest, ReadsAFlagFileLineByLine) {
  const support::TempDir dir;
  const struct {
    const char* name;
    const char* content;
    const char* error;
  } cases[] = {
      {"good flags and an empty line", "--gtest_filter=*echo*\n\n--gtest_repeat=2\n", nullptr},
      {"a mistyped flag", "--gtest_shuffle\n--gtest_filtr=x\n", "unknown flag \"--gtest_filtr\""},
#ifdef _WIN32
      // Read as text, as the runner reads it: the line end is CR LF here.
      {"a line ending in a carriage return", "--gtest_repeat=2\r\n", nullptr},
#else
      {"a line ending in a carriage return", "--gtest_repeat=2\r\n", "--gtest_repeat must be"},
#endif
      {"a further flag file", "--gtest_flagfile=other\n", "unknown flag \"--gtest_flagfile\""},
      {"an argument that is no flag", "sentinel_present_no_emit\n", "unexpected argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "flags").string();
    std::ofstream(path, std::ios::binary) << c.content;
    const std::optional<std::string> error = invalid_runner_arguments({"--gtest_flagfile=" + path});
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("in the flag file"), std::string::npos) << *error;
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
}

TEST(RunnerArgumentsTest, KnowsWhenNoTestRunsByDesign) {
  EXPECT_TRUE(runs_no_test_by_design({"--help"}));
  EXPECT_TRUE(runs_no_test_by_design({"--gtest_list_tests"}));
  EXPECT_TRUE(runs_no_test_by_design({"--gtest_filter=x", "--gtest_list_tests=1"}));
  EXPECT_FALSE(runs_no_test_by_design({"--gtest_list_tests=0"}));
  EXPECT_FALSE(runs_no_test_by_design({"--gtest_filter=nothing"}));
  EXPECT_FALSE(runs_no_test_by_design({}));
}

}  // namespace
}  // namespace harness
