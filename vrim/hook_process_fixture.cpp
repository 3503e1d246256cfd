/*
 * Runs the vrim executable as a child process for tests and judges what it leaves behind: its
 * output, its error line and the files in its home. A test takes the options for a home, passes
 * them with a payload to a plain or a traced run, and gives the results to the checks. The output
 * checks return an AssertionResult that carries the offending text. A traced run that cannot be
 * set up yields no result but a reason, which the caller can act on.
 */
#include "hook_process_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#ifndef VRIM_BINARY
#error "VRIM_BINARY must name the vrim executable under test"
#endif

namespace vrim::testing_support {

::testing::AssertionResult is_primer_line(const std::string& out) {
  // find gives the first newline, which must also be the last character: "a\nb\n" has it at 1, not
  // 3, and fails. The test for empty comes first because back() needs a character.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    return ::testing::AssertionFailure() << "not exactly one line: \"" << out << '"';
  }
  // With false as the third argument, malformed text gives a discarded value instead of an
  // exception.
  const nlohmann::json envelope = nlohmann::json::parse(out, nullptr, false);
  const nlohmann::json::json_pointer event("/hookSpecificOutput/hookEventName");
  const nlohmann::json::json_pointer context("/hookSpecificOutput/additionalContext");
  // Each lookup comes after its contains check, since looking up a missing path in a const value
  // throws.
  if (envelope.is_discarded() || !envelope.contains(event) || envelope[event] != "PreToolUse" ||
      !envelope.contains(context) || !envelope[context].is_string()) {
    return ::testing::AssertionFailure() << "not a PreToolUse envelope: " << out;
  }
  const std::string& text = envelope[context].get_ref<const std::string&>();
  const std::string version_element = "<version>" + std::string(VERSION) + "</version>";
  if (text.rfind("<qel-primer>", 0) != 0 || text.find(version_element) == std::string::npos) {
    return ::testing::AssertionFailure() << "not the primer for " << VERSION << ": " << text;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_one_error_line(const std::string& err, std::string_view expected) {
  constexpr std::string_view kPrefix = "vrim hook-check: ";
  if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1) {
    return ::testing::AssertionFailure() << "not exactly one line on stderr: \"" << err << '"';
  }
  // The search for the second separator starts after the prefix, which itself ends in ": ". So
  // "vrim hook-check: failed" is refused for want of a reason.
  if (err.rfind(kPrefix, 0) != 0 || err.find(": ", kPrefix.size()) == std::string::npos) {
    return ::testing::AssertionFailure() << "not \"vrim hook-check: <what>: <why>\": " << err;
  }
  if (err.find(expected) == std::string::npos) {
    return ::testing::AssertionFailure() << "\"" << expected << "\" not in: " << err;
  }
  return ::testing::AssertionSuccess();
}

// An empty file gives an empty string; a missing, unreadable or non-regular one gives nullopt.
std::optional<std::string> regular_file_content(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
  // FIFO without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    content.emplace();
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      content->append(buffer, static_cast<std::size_t>(n));
    }
    // A failed read drops what was read so far, so partial content is not taken for the whole.
    if (n < 0) content.reset();
  }
  ::close(fd);
  return content;
}

// A directory that cannot be opened gives an empty list. Names are sorted because the iteration
// order is unspecified.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ChildOptions HookProcessTest::options(const fs::path& home) const {
  ChildOptions options;
  options.argv = {VRIM_BINARY, "hook-check"};
  options.env = current_environment();
  unset_variable(options.env, "VRIM_ECHO_COMMUNE");
  set_variable(options.env, "QEL_HOME=" + home.string());
  // The child gets the same version that is_primer_line looks for.
  set_variable(options.env, "QEL_OVERRIDE_PKG_VERSION=" + std::string(VERSION));
  set_variable(options.env, "HOME=" + scratch().string());
  return options;
}

ChildResult HookProcessTest::run(std::string_view payload, const ChildOptions& options) {
  std::string error;
  ChildProcess child = ChildProcess::start(options, error);
  EXPECT_TRUE(child.started()) << error;
  // EXPECT_TRUE has recorded the failure but does not leave the function, so a result with -1 is
  // returned here.
  if (!child.started()) return ChildResult{-1, {}, {}};
  return child.finish(payload);
}

std::optional<TracedRun> HookProcessTest::run_traced(
    std::string_view payload, ChildOptions options,
    const std::function<EntryDecision(const SyscallEntry&)>& on_entry, std::string& why_not) {
  options.traced = true;
  // LeakSanitizer, in a sanitizer build, stops the world with ptrace at
  // exit, which fails in a process that is traced already.
  const std::optional<std::string> asan = variable(options.env, "ASAN_OPTIONS");
  // Added after existing options, separated by a colon: "a=1" becomes "a=1:detect_leaks=0".
  set_variable(options.env,
               "ASAN_OPTIONS=" + (asan && !asan->empty() ? *asan + ":" : "") + "detect_leaks=0");
  std::string error;
  ChildProcess child = ChildProcess::start(options, error);
  if (!child.started()) {
    why_not = "cannot start a traced child: " + error;
    return std::nullopt;
  }
  // The input fits in the pipe: the child finds it there when it reads.
  child.write_input_and_close(payload);
  TracedRun run;
  run.trace = trace_child(child.pid(), on_entry);
  // An error before the first system call means that tracing never began; a later one stays in the
  // trace for the caller.
  if (!run.trace.error.empty() && run.trace.syscalls == 0) {
    why_not = "cannot trace the child: " + run.trace.error;
    return std::nullopt;
  }
  // The payload is already written, so the input is empty. The tracer has collected the exit
  // status, which can be waited for only once, so it is passed on.
  run.child = child.finish({}, run.trace.wait_status);
  return run;
}

void HookProcessTest::expect_recorded_and_tidy(const fs::path& home) const {
  EXPECT_EQ(regular_file_content(home / SENTINEL_NAME), std::string(RECORD));
  // The comparison is exact, so a leftover temporary fails it. The names stand in the sorted order
  // that entries returns.
  const std::vector<std::string> expected = {std::string(SENTINEL_NAME), std::string(LOCK_NAME)};
  EXPECT_EQ(entries(home), expected);
}

}  // namespace vrim::testing_support
