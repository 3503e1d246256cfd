// Running the faulty build of the acceptance suite under one fault of the
// stand-in, and reading what its runner reported for each test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extras/child_extras.h"
#include "runner/child_runner.h"
#include "runner/exit_status.h"

namespace faults {

// The fault the stand-in is to have: its name (empty: none) and argument.
struct FaultChoice {
  std::string name;
  std::optional<std::string> text;
};

// Per test name, the failures the runner reported for it, each as
// "<file>:<line>\n<message>"; none when the test passed.
using Outcomes = std::map<std::string, std::vector<std::string>>;

// Where the runner says a test is defined: the file and line it was
// registered with.
struct TestPosition {
  std::string file;
  long line = 0;
};

// How the suite is started, beyond the fault and the runner's arguments.
struct RunSetting {
  // Sent to the suite once the stand-in has logged its first call.
  std::optional<int> interrupt;
  // The user the suite runs as; its files are handed to that user.
  std::optional<uid_t> user;
  std::vector<runner::ResourceLimit> limits;
  std::vector<int> ignored_signals;  // the suite starts with these ignored
  // A controlling terminal of the suite's own, whose bytes the run keeps.
  bool terminal = false;
  // TMPDIR for the suite, instead of the run's own temporary directory.
  std::optional<std::string> tmpdir;
  // The suite's umask (its tool inherits it, as a host's tool does).
  std::optional<std::uint32_t> umask;
};

struct SuiteRun {
  runner::ExitStatus status;
  std::string console;                           // the runner's own output, for diagnostics
  std::string terminal;                          // what reached the suite's terminal
  Outcomes report;                               // GoogleTest's JSON report (last iteration)
  std::vector<Outcomes> iterations;              // the observer's log, one entry per iteration
  std::vector<std::vector<std::string>> orders;  // the order tests ran in, per iteration
  std::vector<std::string> leftovers;            // what the run left in its temporary directory
  std::vector<std::string> processes;  // the stand-in's process log: "tool <pid> <home>", ...
  std::vector<std::string> problems;   // whatever kept the run from being read whole
  // Per test in the report, where it is defined.
  std::map<std::string, TestPosition> positions;
};

// Runs the build of the suite at `suite` with `runner_arguments`, the
// stand-in (where that build runs it) under `fault`. The suite starts with its three plugin
// variables at known values (QEL_HOME unset, CLAUDE_PLUGIN_ROOT set, QEL_OVERRIDE_PKG_VERSION
// empty), the tool's own control variables set (the suite must keep them from its child), and a
// temporary directory of its own, which must be empty again when it ends.
SuiteRun run_suite(const std::filesystem::path& suite, const FaultChoice& fault,
                   const std::vector<std::string>& runner_arguments,
                   const RunSetting& setting = {});

// The tests of the build of the suite at `suite`, as its runner lists them
// (--gtest_list_tests), in that order. Throws when the suite cannot list
// them.
std::vector<std::string> list_suite_tests(const std::filesystem::path& suite);

// Whether process `pid` is gone (neither running nor waiting to be reaped),
// allowing `patience` for whoever adopted it to reap it.
bool process_gone(int pid, std::chrono::milliseconds patience);

// The message of a failure reported as "<file>:<line>\nFailed\n<message>";
// absent when the failure has another form.
std::optional<std::string> failure_message(std::string_view failure);

}  // namespace faults
