/*
 * Exercises the check of the suite's command line and of the runner's variables without starting a
 * test run. Three of the tests walk tables whose rows pair an input (arguments, the content of a
 * flag file, or a set of variables) with a piece of the expected error, null standing for an
 * accepted input. The last test asks directly when running no test is intended. The environment
 * reaches the checked functions as a lookup passed in by each call, either no_variables or a
 * lambda over the test's own values, so the outcome does not depend on the machine's GTEST_*
 * settings.
 */
#include "runner_arguments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/temp_dir.h"

namespace harness {
namespace {

// One row of the command line table. A row with several arguments and a null error requires that
// every one of them is accepted, since a single refused argument would give an error.
struct ArgumentsCase {
  const char* name;
  // Passed on as it stands, so it holds no program name: the first element is already an argument.
  std::vector<std::string> arguments;
  // A piece of the one-line error, or null when the command line is valid.
  const char* error;
};

// The process environment is not read: a GTEST_* variable of the machine
// the tests run on must not change their verdict.
std::optional<std::string> no_variables(const std::string&) { return std::nullopt; }

// Matching a piece of the message keeps the rows short and leaves the rest of the wording free to
// change. A row such as a good flag followed by --gtest_bogus=1 also shows that checking goes on
// past the first valid argument.
TEST(RunnerArgumentsTest, RefusesWhatTheRunnerWouldNotActOnAsWritten) {
  // The number rows sit on the edges of a signed 32-bit value: 2147483648 is one above the
  // largest, 2147483647, and -2147483649 is one below the smallest. The largest itself is a
  // separate row for each platform, because the expected answer differs there.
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
      {"repeat below 32 bits", {"--gtest_repeat=-2147483649"}, "--gtest_repeat must be"},
#ifdef _WIN32
      // A long has 32 bits here, and the runner reads its largest value as
      // an overflow.
      {"the largest number of 32 bits",
       {"--gtest_repeat=2147483647"},
       "from -2147483647 to "
       "2147483646"},
#else
      {"the largest and smallest numbers of 32 bits",
       {"--gtest_repeat=2147483647", "--gtest_random_seed=-2147483648"},
       nullptr},
#endif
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
      // A yes/no value is false when it starts with 0, f or F, else true.
      {"yes/no values read as their words say",
       {"--gtest_shuffle=yes", "--gtest_shuffle=on", "--gtest_shuffle=t", "--gtest_shuffle=2",
        "--gtest_shuffle=Y", "--gtest_shuffle=f", "--gtest_shuffle=False", "--gtest_brief=10"},
       nullptr},
      {"no, read as true",
       {"--gtest_shuffle=no"},
       "the runner reads this as true; the value of "
       "--gtest_shuffle must be one of"},
      {"off, read as true", {"--gtest_shuffle=off"}, "reads this as true"},
      {"n, read as true", {"--gtest_fail_fast=n"}, "reads this as true"},
      {"fish, read as false", {"--gtest_shuffle=fish"}, "reads this as false"},
      {"a number with a leading zero, read as false",
       {"--gtest_shuffle=01"},
       "reads this as false"},
      {"an empty yes/no value", {"--gtest_list_tests="}, "--gtest_list_tests must be"},
      {"colours read as their words say",
       {"--gtest_color=yes", "--gtest_color=T", "--gtest_color=1", "--gtest_color=AUTO",
        "--gtest_color=never", "--gtest_color=off", "--gtest_color=no"},
       nullptr},
      {"always, read as no colour", {"--gtest_color=always"}, "reads this as no colour"},
      {"on, read as no colour", {"--gtest_color=on"}, "reads this as no colour"},
      {"unknown colour", {"--gtest_color=green"}, "--gtest_color must be"},
      // The runner writes <working directory>/<program>.xml (or .json).
      {"a report format without a path", {"--gtest_output=xml:", "--gtest_output=json:"}, nullptr},
      {"a control character is shown",
       {"--gtest_shuffle\r"},
       R"(unknown flag "--gtest_shuffle\r")"},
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
    // All rows fail at the same few lines below, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    // The lookup is named explicitly because the default argument would read the real process
    // environment.
    const std::optional<std::string> error = invalid_runner_arguments(c.arguments, no_variables);
    // The null has to be handled before the search below: std::string::find must not be given a
    // null pointer.
    if (c.error == nullptr) {
      // Comparing with std::nullopt, rather than testing has_value(), lets a failure print the
      // unexpected error text.
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    // An assertion that ends the test, since the lines below dereference the optional. It leaves
    // the whole function, so the rows after a failing one are not tried.
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    // Matters most for the rows with control characters in the argument: the message has to show
    // them escaped, never raw.
    EXPECT_EQ(error->find('\n'), std::string::npos) << "one line: " << *error;
  }
}

// A flag file's lines are held to the same rules, each line whole, as the
// runner reads them.
TEST(RunnerArgumentsTest, ReadsAFlagFileLineByLine) {
  // One directory serves all rows and is declared outside the loop, so it outlives every file
  // written into it.
  const runner::TempDir dir;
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
      // The runner would read the carriage return as part of the flag.
      {"a flag ending in a carriage return", "--gtest_shuffle\r\n",
       R"(line 1, "--gtest_shuffle\r", ends in a carriage return)"},
      {"a filter ending in a carriage return", "--gtest_shuffle\n--gtest_filter=*echo*\r\n",
       R"(line 2, "--gtest_filter=*echo*\r", ends in a carriage return)"},
#endif
      {"a yes/no value read against its words", "--gtest_shuffle=no\n", "reads this as true"},
      {"a further flag file", "--gtest_flagfile=other\n", "unknown flag \"--gtest_flagfile\""},
      {"an argument that is no flag", "sentinel_present_no_emit\n", "unexpected argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "flags").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Opening it truncates, so nothing of the previous row's content
    // remains. Binary mode writes the bytes exactly as the row gives them; in text mode Windows
    // would turn "\r\n" into "\r\r\n".
    std::ofstream(path, std::ios::binary) << c.content;
    const std::optional<std::string> error =
        invalid_runner_arguments({"--gtest_flagfile=" + path}, no_variables);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    // The error has to say that the fault lies in the file, because the command line itself holds
    // only a valid --gtest_flagfile.
    EXPECT_NE(error->find("in the flag file"), std::string::npos) << *error;
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
}

// The runner's variables, each held to the environment's rule for its
// flag: only exactly 0 is a false yes/no value there.
TEST(RunnerArgumentsTest, RefusesVariablesTheRunnerWouldNotActOnAsWritten) {
  const struct {
    const char* name;
    // A name missing from the map is an unset variable, which is not the same as an empty one:
    // with no GTEST_SHUFFLE the row "none" passes, while GTEST_SHUFFLE set to "" is refused as
    // read as true.
    std::map<std::string, std::string> variables;
    const char* error;  // null: accepted
  } cases[] = {
      {"none", {}, nullptr},
      {"values read as their words say",
       {{"GTEST_SHUFFLE", "0"},
        {"GTEST_BRIEF", "1"},
        {"GTEST_PRINT_TIME", "true"},
        {"GTEST_FAIL_FAST", "yes"},
        {"GTEST_PRINT_UTF8", "2"},
        {"GTEST_COLOR", "never"},
        {"GTEST_REPEAT", "3"},
        {"GTEST_FILTER", "*echo*"},
        {"GTEST_OUTPUT", "xml:"},
        {"GTEST_DEATH_TEST_STYLE", "fast"},
        {"GTEST_FLAGFILE", ""}},
       nullptr},
      {"no output", {{"GTEST_OUTPUT", ""}}, nullptr},
      {"f, read as true",
       {{"GTEST_SHUFFLE", "f"}},
       R"(the variable GTEST_SHUFFLE="f"; the runner reads this as true; in the environment)"},
      {"false, read as true", {{"GTEST_SHUFFLE", "false"}}, "reads this as true"},
      {"no, read as true", {{"GTEST_ALSO_RUN_DISABLED_TESTS", "no"}}, "reads this as true"},
      {"empty, read as true", {{"GTEST_SHUFFLE", ""}}, "reads this as true"},
      {"two zeros, read as true", {{"GTEST_LIST_TESTS", "00"}}, "reads this as true"},
      {"always, read as no colour", {{"GTEST_COLOR", "always"}}, "reads this as no colour"},
      {"an unknown report format",
       {{"GTEST_OUTPUT", "foo:bar"}},
       "GTEST_OUTPUT must be json or xml"},
      {"repeat not a number", {{"GTEST_REPEAT", "many"}}, "GTEST_REPEAT must be a whole number"},
      {"an empty repeat", {{"GTEST_REPEAT", ""}}, "GTEST_REPEAT must be a whole number"},
      {"a death test style", {{"GTEST_DEATH_TEST_STYLE", "slow"}}, "fast or threadsafe"},
      {"a stream target", {{"GTEST_STREAM_RESULT_TO", "localhost"}}, "HOST:PORT"},
      {"a flag file", {{"GTEST_FLAGFILE", "flags.txt"}}, "is never read by the runner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the row by reference, which is enough because the lookup is used only within this
    // round of the loop. The return type is spelled out since the two returns have different
    // types.
    const auto lookup = [&c](const std::string& name) -> std::optional<std::string> {
      // The row is const, so operator[] is not available; find also keeps absent and empty apart.
      const auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    // With no arguments at all, an error can come only from the variables.
    const std::optional<std::string> error = invalid_runner_arguments({}, lookup);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << "one line: " << *error;
  }
}

// Separates a run that is meant to execute nothing from one that merely matches nothing: a filter
// without a match counts as an ordinary run.
TEST(RunnerArgumentsTest, KnowsWhenNoTestRunsByDesign) {
  EXPECT_TRUE(runs_no_test_by_design({"--help"}, no_variables));
  EXPECT_TRUE(runs_no_test_by_design({"--gtest_list_tests"}, no_variables));
  // The listing flag is recognised after another flag and with an explicit true value.
  EXPECT_TRUE(runs_no_test_by_design({"--gtest_filter=x", "--gtest_list_tests=1"}, no_variables));
  // The flag's presence is not enough, its value counts: 0 turns listing off.
  EXPECT_FALSE(runs_no_test_by_design({"--gtest_list_tests=0"}, no_variables));
  EXPECT_FALSE(runs_no_test_by_design({"--gtest_filter=nothing"}, no_variables));
  EXPECT_FALSE(runs_no_test_by_design({}, no_variables));
  // Answers for this one name and reports every other variable as unset, so the results below rest
  // on GTEST_LIST_TESTS alone.
  const auto listing = [](const std::string& name) -> std::optional<std::string> {
    if (name == "GTEST_LIST_TESTS") return "1";
    return std::nullopt;
  };
  EXPECT_TRUE(runs_no_test_by_design({}, listing));
  // The command line wins over the environment: the variable asks for a list, the flag's 0 takes
  // that back, and tests are expected to run.
  EXPECT_FALSE(runs_no_test_by_design({"--gtest_list_tests=0"}, listing));
}

}  // namespace
}  // namespace harness
