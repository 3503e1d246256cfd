// Shared ground for the tests that run the real `vrim hook-check` binary as
// a child process: a private scratch directory with a plugin home inside it,
// the child's environment, and checks on what one call left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extras/child_extras.h"
#include "runner/child_runner.h"
#ifndef _WIN32
#include "extras/syscall_tracer.h"
#endif
#include "runner/temp_dir.h"

namespace vrim_tests {

// The runner's words (requests, results, temporary directories), which
// these tests speak throughout.
using namespace runner;

namespace fs = std::filesystem;

// Whether this build (and so the vrim under test) runs under AddressSanitizer,
// where starting a process costs several times as much: the stress tests then
// run fewer rounds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZER_BUILD = true;
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif

// No call of the tool comes near this, under the sanitizers or a tracer.
inline constexpr std::chrono::seconds CALL_TIME_LIMIT{60};

inline constexpr std::string_view VERSION = "9.9.9";
inline constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";
inline constexpr std::string_view LOCK_NAME = "last-seen-version.lock";
inline constexpr std::string_view SHOWN_VERSIONS_NAME = "shown-versions.jsonl";
inline constexpr std::string_view RECORD = R"({"version":"9.9.9"})";
inline constexpr std::string_view PAYLOAD = R"({"session_id":"s","hook_event_name":"PreToolUse"})";

// Whether `out` is exactly one envelope line carrying the primer for VERSION.
::testing::AssertionResult is_primer_line(const std::string& out);

// Whether `err` is exactly one line "vrim hook-check: <what>: <why>" that
// contains `expected` (when not empty).
::testing::AssertionResult is_one_error_line(const std::string& err, std::string_view expected);

// The whole content of a regular file; nullopt when `path` is anything else
// (missing, a directory, a symbolic link, unreadable).
std::optional<std::string> regular_file_content(const fs::path& path);

#ifndef _WIN32
// One call run under the tracer.
struct TracedRun {
  ChildResult child;
  TraceResult trace;
};
#endif

// The sorted names in `dir`.
std::vector<std::string> entries(const fs::path& dir);

class HookProcessTest : public ::testing::Test {
 protected:
  const fs::path& scratch() const { return scratch_.path(); }
  fs::path home() const { return scratch() / "home"; }
  fs::path sentinel() const { return home() / SENTINEL_NAME; }
  fs::path lock() const { return home() / LOCK_NAME; }

  // `vrim hook-check` with the plugin home `home`, version VERSION and the
  // user's home in the scratch directory; none of the inherited tool
  // variables reach it. One call may take CALL_TIME_LIMIT.
  ChildRequest options(const fs::path& home) const;
  ChildRequest options() const { return options(home()); }

  // Runs one call to its end with `payload` on standard input. A call that
  // cannot be started or outlives its time limit fails the test.
  ChildResult run(std::string_view payload, ChildRequest options);
  ChildResult run(std::string_view payload = PAYLOAD) { return run(payload, options()); }

#ifndef _WIN32
  // Runs one call under the tracer, which calls `on_entry` at each system
  // call. Returns nullopt with `why_not` set where this process may not trace
  // its children; a test then skips.
  std::optional<TracedRun> run_traced(
      std::string_view payload, ChildRequest options,
      const std::function<EntryDecision(const SyscallEntry&)>& on_entry, std::string& why_not);
#endif

  // Writes the record of VERSION into home(), as a call that showed the
  // primer leaves it.
  void prime() const;

  // Whether `dir` holds a temporary file of a record (the sentinel's or the
  // list of shown versions') that a call left behind.
  static bool has_temporary(const fs::path& dir);

  // Checks that `home` holds a complete sentinel for VERSION and nothing but
  // it, the lock file and the list of shown versions, whose latest is
  // VERSION: no temporary file was left behind. (A call killed between its
  // two renames leaves the sentinel alone; that is a complete record too.)
  void expect_recorded_and_tidy(const fs::path& home) const;
  void expect_recorded_and_tidy() const { expect_recorded_and_tidy(home()); }

 private:
  runner::TempDir scratch_{"vrim-process-test-"};
};

}  // namespace vrim_tests
