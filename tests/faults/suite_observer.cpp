// Linked into the faulty build of the acceptance suite: a GoogleTest event
// listener that watches every test from outside.
//
// - It takes the three plugin variables of the suite process (QEL_HOME,
//   CLAUDE_PLUGIN_ROOT, QEL_OVERRIDE_PKG_VERSION) at the start of each test
//   and fails the test when they are not the same at its end: a test must
//   put back what it changed, whether it passed or failed.
// - It logs each test's outcome in every iteration (see suite_observer.h).

#include "suite_observer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

constexpr std::array<const char*, 3> PLUGIN_VARIABLES = {"QEL_HOME", "CLAUDE_PLUGIN_ROOT",
                                                         "QEL_OVERRIDE_PKG_VERSION"};

using Snapshot = std::array<std::optional<std::string>, PLUGIN_VARIABLES.size()>;

Snapshot take_snapshot() {
  Snapshot snapshot;
  for (std::size_t i = 0; i < PLUGIN_VARIABLES.size(); ++i) {
    if (const char* value = std::getenv(PLUGIN_VARIABLES[i])) snapshot[i] = value;
  }
  return snapshot;
}

// A value as the mismatch report shows it: unset, or quoted with every byte
// outside printable ASCII as \xNN.
std::string show(const std::optional<std::string>& value) {
  if (!value) return "unset";
  std::string shown = "\"";
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

class SuiteObserver : public testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const testing::UnitTest& /*unit_test*/, int iteration) override {
    iteration_ = iteration;
  }

  void OnTestStart(const testing::TestInfo& /*test_info*/) override { before_ = take_snapshot(); }

  void OnTestEnd(const testing::TestInfo& test_info) override {
    const Snapshot after = take_snapshot();
    for (std::size_t i = 0; i < PLUGIN_VARIABLES.size(); ++i) {
      if (after[i] != before_[i]) {
        ADD_FAILURE() << PLUGIN_VARIABLES[i] << " was not put back: " << show(before_[i])
                      << " before the test, " << show(after[i]) << " after it";
      }
    }
    log_outcome(test_info);
  }

 private:
  void log_outcome(const testing::TestInfo& test_info) const {
    const char* path = std::getenv(suite_observer::OUTCOME_LOG_VARIABLE);
    if (path == nullptr) return;
    nlohmann::json failures = nlohmann::json::array();
    const testing::TestResult& result = *test_info.result();
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.failed()) continue;
      failures.push_back(std::string(part.file_name() ? part.file_name() : "unknown file") + ":" +
                         std::to_string(part.line_number()) + "\n" + part.message());
    }
    const nlohmann::json line = {
        {"iteration", iteration_}, {"test", test_info.name()}, {"failures", failures}};
    std::ofstream log(path, std::ios::app);
    log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }

  int iteration_ = 0;
  Snapshot before_;
};

// Registered before main runs; GoogleTest owns the listener from here on.
[[maybe_unused]] const bool REGISTERED = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SuiteObserver);
  return true;
}();

}  // namespace
