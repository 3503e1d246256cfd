// The suite's command line, checked before the test runner reads it.
//
// GoogleTest meets an unknown flag of its own (or a flag value it cannot
// read) by printing its help and running nothing, and the process then
// ends with status 0: in CI a mistyped --gtest_filter would pass as a run
// in which every test passed. So the suite checks its arguments first, and
// refuses any that the runner would not act on as written.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harness {

// Why `arguments` (the command line after the program's name) is not a
// command line the runner acts on as written, in one line; absent when it
// is. Accepted: "--help", and each of GoogleTest's flags spelled
// "--gtest_<name>" with a value of its kind; a --gtest_flagfile is read and
// each of its lines is held to the same rules. Refused: an unknown
// "--gtest_" flag, one of the other spellings GoogleTest notices but does
// not read ("-gtest_", "/gtest_", "--gtest-"), a missing or malformed value
// (--gtest_repeat=abc, --gtest_output=foo:bar), and any argument that is no
// flag: the suite takes none of its own, and the runner would ignore it.
std::optional<std::string> invalid_runner_arguments(const std::vector<std::string>& arguments);

// Whether `arguments` ask for the runner's help or its list of tests, when
// no test runs by design.
bool runs_no_test_by_design(const std::vector<std::string>& arguments);

}  // namespace harness
