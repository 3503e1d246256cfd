/*
 * Support code for tests that run the hook-check binary as a child process. A test builds a
 * request with options(), passes it to run() or run_traced(), and then judges the captured output
 * with the line checkers and the files on disk with the directory helpers. The checkers return
 * assertion results that carry the offending text, and the file helpers turn errors into empty
 * values instead of throwing. The requests, prime() and the tidiness check share one scratch
 * directory per test and the fixed VERSION.
 */
#include "hook_process_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "build_paths.h"
#include "runner/runner_facilities.h"

namespace vrim_tests {

::testing::AssertionResult is_primer_line(const std::string& out) {
  // The first line feed must also be the last character: "a\n" passes (1 == 2 - 1), while "a\nb\n"
  // fails (1 != 4 - 1).
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    return ::testing::AssertionFailure() << "not exactly one line: \"" << out << '"';
  }
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // reports as an ordinary test failure.
  const nlohmann::json envelope = nlohmann::json::parse(out, nullptr, false);
  const nlohmann::json::json_pointer event("/hookSpecificOutput/hookEventName");
  const nlohmann::json::json_pointer context("/hookSpecificOutput/additionalContext");
  // Each contains() comes before the matching lookup because the envelope is const and a lookup
  // cannot create a missing element.
  if (envelope.is_discarded() || !envelope.contains(event) || envelope[event] != "PreToolUse" ||
      !envelope.contains(context) || !envelope[context].is_string()) {
    return ::testing::AssertionFailure() << "not a PreToolUse envelope: " << out;
  }
  const std::string& text = envelope[context].get_ref<const std::string&>();
  const std::string version_element = "<version>" + std::string(VERSION) + "</version>";
  // rfind with position 0 can only match at the start, so this is a prefix test; the version
  // element may stand anywhere.
  if (text.rfind("<qel-primer>", 0) != 0 || text.find(version_element) == std::string::npos) {
    return ::testing::AssertionFailure() << "not the primer for " << VERSION << ": " << text;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_one_error_line(const std::string& err, std::string_view expected) {
  constexpr std::string_view PREFIX = "vrim hook-check: ";
  if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1) {
    return ::testing::AssertionFailure() << "not exactly one line on stderr: \"" << err << '"';
  }
  // The prefix itself contains ": ", so the search for the second separator starts after its 17
  // characters.
  if (err.rfind(PREFIX, 0) != 0 || err.find(": ", PREFIX.size()) == std::string::npos) {
    return ::testing::AssertionFailure() << "not \"vrim hook-check: <what>: <why>\": " << err;
  }
  if (err.find(expected) == std::string::npos) {
    return ::testing::AssertionFailure() << "\"" << expected << "\" not in: " << err;
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::string> regular_file_content(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow a link, so a link to a regular file counts as something else
  // and gives nullopt.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads keep a missing or unreadable directory from throwing; the names
  // collected up to the error are returned.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ChildRequest HookProcessTest::options(const fs::path& home) const {
  ChildRequest options;
  options.program = VRIM_BINARY;
  options.arguments = {"hook-check"};
  options.environment.remove("VRIM_ECHO_COMMUNE");
  options.environment.set("QEL_HOME", home.string());
  options.environment.set("QEL_OVERRIDE_PKG_VERSION", std::string(VERSION));
  options.environment.set("HOME", scratch().string());
  options.environment.set("USERPROFILE", scratch().string());
  options.time_limit = CALL_TIME_LIMIT;
  return options;
}

ChildResult HookProcessTest::run(std::string_view payload, ChildRequest options) {
  options.input = payload;
  ChildResult result;
  try {
    result = runner::run_child(options);
  } catch (const std::system_error& error) {
    // This failure is recorded without leaving the test, so the caller gets a default-constructed
    // result.
    ADD_FAILURE() << "cannot run vrim: " << error.what();
    return result;
  }
  EXPECT_EQ(result.ending, runner::ChildEnding::EXITED)
      << "the call or a process it started was still running after " << options.time_limit.count()
      << " ms";
  return result;
}

#ifndef _WIN32
// Problems with tracing itself come back through why_not, whereas a call that outlives its limit
// is a test failure and still returns its run.
std::optional<TracedRun> HookProcessTest::run_traced(
    std::string_view payload, ChildRequest options,
    const std::function<EntryDecision(const SyscallEntry&)>& on_entry, std::string& why_not) {
  if (!runner::has_tracer()) {
    why_not =
        "this build of the test layer has no tracer (the portable POSIX fallback has no ptrace)";
    return std::nullopt;
  }
  // LeakSanitizer, in a sanitizer build, stops the world with ptrace at
  // exit, which fails in a process that is traced already.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The setting goes last so that it overrides an earlier detect_leaks while other options
  // survive: "a=1" becomes "a=1:detect_leaks=0".
  options.environment.set("ASAN_OPTIONS", (asan != nullptr && *asan != '\0')
                                              ? std::string(asan) + ":detect_leaks=0"
                                              : std::string("detect_leaks=0"));
  options.input = payload;
  TracedRun run;
  // The callback holds references to run and on_entry, so the request must not be used after this
  // function returns.
  extras(options).posix.tracer = [&](runner::ProcessId pid) {
    run.trace = runner::trace_child(static_cast<pid_t>(pid), on_entry);
  };
  try {
    run.child = runner::run_child(options);
  } catch (const std::system_error& error) {
    why_not = std::string("cannot start a traced child: ") + error.what();
    return std::nullopt;
  }
  // An error before the first system call means tracing never took hold. After that, the error
  // stays in run.trace for the test to judge.
  if (!run.trace.error.empty() && run.trace.syscalls == 0) {
    why_not = "cannot trace the child: " + run.trace.error;
    return std::nullopt;
  }
  EXPECT_EQ(run.child.ending, runner::ChildEnding::EXITED)
      << "the traced call was still running after " << options.time_limit.count() << " ms";
  return run;
}
#endif

void HookProcessTest::prime() const {
  fs::create_directories(home());
  // The unnamed stream is destroyed at the end of the statement, so the record is flushed and
  // closed before prime() returns.
  std::ofstream(sentinel(), std::ios::binary) << RECORD;
}

bool HookProcessTest::has_temporary(const fs::path& dir) {
  // Temporary names are matched by prefix, such as "last-seen-version.json.tmp-", whatever follows
  // it.
  for (const std::string_view file : {SENTINEL_NAME, SHOWN_VERSIONS_NAME}) {
    const std::string prefix = std::string(file) + ".tmp-";
    for (const std::string& name : entries(dir)) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

void HookProcessTest::expect_recorded_and_tidy(const fs::path& home) const {
  EXPECT_EQ(regular_file_content(home / SENTINEL_NAME), std::string(RECORD));
  // entries() returns sorted names, so this list must be in sorted order too: ".json" before
  // ".lock", then the "shown-" name.
  std::vector<std::string> expected = {std::string(SENTINEL_NAME), std::string(LOCK_NAME)};
  if (const std::optional<std::string> shown = regular_file_content(home / SHOWN_VERSIONS_NAME)) {
    // Only the end of the list is compared, here "9.9.9" in quotes and a line feed, so earlier
    // versions may precede it.
    const std::string last = "\"" + std::string(VERSION) + "\"\n";
    EXPECT_TRUE(shown->size() >= last.size() &&
                shown->compare(shown->size() - last.size(), last.size(), last) == 0)
        << *shown;
    expected.emplace_back(SHOWN_VERSIONS_NAME);
  }
  EXPECT_EQ(entries(home), expected);
}

}  // namespace vrim_tests
