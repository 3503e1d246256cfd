// Running the faulty build of the acceptance suite under one fault of the
// stand-in, and reading what its runner reported for each test.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/exit_status.h"

namespace faults {

// The fault the stand-in is to have: its name (empty: none) and argument.
struct FaultChoice {
  std::string name;
  std::optional<std::string> text;
};

// Per test name, the failures the runner reported for it, each as
// "<file>:<line>\n<message>"; none when the test passed.
using Outcomes = std::map<std::string, std::vector<std::string>>;

struct SuiteRun {
  support::ExitStatus status;
  std::string console;                           // the runner's own output, for diagnostics
  Outcomes report;                               // GoogleTest's JSON report (last iteration)
  std::vector<Outcomes> iterations;              // the observer's log, one entry per iteration
  std::vector<std::vector<std::string>> orders;  // the order tests ran in, per iteration
  std::vector<std::string> leftovers;            // what the run left in its temporary directory
  std::vector<std::string> problems;             // whatever kept the run from being read whole
};

// Runs the build of the suite at `suite` with `runner_arguments`, the
// stand-in (where that build runs it) under `fault`. The suite starts with its three plugin
// variables at known values (QEL_HOME unset, CLAUDE_PLUGIN_ROOT set, QEL_OVERRIDE_PKG_VERSION
// empty), the tool's own control variables set (the suite must keep them from its child), and a
// temporary directory of its own, which must be empty again when it ends.
SuiteRun run_suite(const std::filesystem::path& suite, const FaultChoice& fault,
                   const std::vector<std::string>& runner_arguments);

// The message of a failure reported as "<file>:<line>\nFailed\n<message>";
// absent when the failure has another form.
std::optional<std::string> failure_message(std::string_view failure);

}  // namespace faults
