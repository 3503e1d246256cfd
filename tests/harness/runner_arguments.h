// The suite's command line and the runner's variables, checked before the
// test runner reads them.
//
// GoogleTest meets an unknown flag of its own (or a flag value it cannot
// read) by printing its help and running nothing, and the process then
// ends with status 0: in CI a mistyped --gtest_filter would pass as a run
// in which every test passed. It also reads some values against their
// words: on the command line any yes/no value that does not start with 0,
// f or F is true (--gtest_shuffle=no shuffles), in the environment any
// value but exactly 0 is (GTEST_SHUFFLE=false shuffles), and a colour
// other than yes, true, t, 1 or auto is none. So the suite checks its
// arguments and the runner's GTEST_* variables first, accepts the values
// that the runner acts on as written, and refuses the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// A variable of the process environment, as text; absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment itself.
std::optional<std::string> process_variable(const std::string& name);

// Why `arguments` (the command line after the program's name) and the
// runner's variables in `environment` are not what the runner acts on as
// written, in one line; absent when they are. Accepted: "--help", and each
// of GoogleTest's flags spelled "--gtest_<name>" with a value of its kind
// (the yes/no values and colours of the two tables in the .cpp file, a
// 32-bit whole number as the runner reads one, json or xml with an
// optional ":" and path); a --gtest_flagfile is read and each of its lines
// is held to the same rules, a line ending in a carriage return refused.
// Each GTEST_<NAME> variable is held to the environment's table for its
// flag. Refused: an unknown "--gtest_" flag, one of the other spellings
// GoogleTest notices but does not read ("-gtest_", "/gtest_", "--gtest-"),
// a missing or malformed value, any argument that is no flag (the suite
// takes none of its own, and the runner would ignore it), and
// GTEST_FLAGFILE, which the runner never reads.
std::optional<std::string> invalid_runner_arguments(
    const std::vector<std::string>& arguments,
    const EnvironmentLookup& environment = process_variable);

// Whether `arguments` (or GTEST_LIST_TESTS) ask for the runner's help or
// its list of tests, when no test runs by design.
bool runs_no_test_by_design(const std::vector<std::string>& arguments,
                            const EnvironmentLookup& environment = process_variable);

}  // namespace harness
