/*
 * Runs one build of the suite as a child process under a chosen fault and setting, and gathers
 * what the run left behind into a SuiteRun. run_suite first prepares a scratch directory, the
 * files the run will write and the environment, then waits for the child, and only then reads the
 * report, the outcome log and the process log. Set-up errors throw, while evidence that is missing
 * or malformed is noted in run.problems so that the rest can still be examined. The remaining
 * functions list the suite's tests, wait for a process to end and take a failure's text apart.
 */
#include "suite_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "runner/child_runner.h"
#include "runner/temp_dir.h"
#include "stand_in.h"
#include "suite_observer.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds one whole run of the suite, all its repeated iterations included.
constexpr std::chrono::seconds SUITE_TIME_LIMIT{120};

// Gives nullopt only when the file can't be opened; an empty file gives an empty string, a
// difference read_report has to allow for.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// GoogleTest's JSON report writes each byte of a message at or above 0x80 as
// its own \u00XX escape, so a UTF-8 message reads back as one character per
// byte. Turns such a text back into its bytes; a text with a character above
// U+00FF cannot have come from that writer and is returned unchanged.
std::string runner_bytes(const std::string& text) {
  // For example, the bytes C3 A9 come back from the report as C3 83 C2 A9: the first pair gives (3
  // << 6) | 03 = C3, the second (2 << 6) | 29 = A9.
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes += text[i];
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[++i]);
      bytes += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
    } else {
      // Also reached by a C2 or C3 that ends the text with nothing to join. The bytes gathered so
      // far are dropped, so no text is returned half converted.
      return text;
    }
  }
  return bytes;
}

// A value that is no object, or lacks the name, yields a shared empty array: loops over it do
// nothing and type checks on it fail, so callers need no test of their own. Otherwise the
// reference points into the given value, which must outlive it.
const json& member(const json& value, const char* name) {
  static const json NONE = json::array();
  if (!value.is_object()) return NONE;
  const auto found = value.find(name);
  return found == value.end() ? NONE : *found;
}

// A member of another type counts as missing and gives an empty string, since get would throw on
// it.
std::string text_of(const json& value, const char* name) {
  const json& found = member(value, name);
  return found.is_string() ? found.get<std::string>() : std::string();
}

void read_report(const fs::path& path, SuiteRun& run) {
  const std::optional<std::string> text = read_file(path);
  // run_suite creates the report file beforehand, so a suite that ended without reporting leaves
  // it empty rather than missing.
  if (!text || text->empty()) {
    run.problems.push_back("the runner wrote no report at " + path.string());
    return;
  }
  const json report = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) {
    run.problems.push_back("the runner's report is not JSON: " + *text);
    return;
  }
  for (const json& suite : member(report, "testsuites")) {
    if (text_of(suite, "name") != "primer_first_run") {
      run.problems.push_back("report names an unknown test suite: " + suite.dump());
    }
    for (const json& test : member(suite, "testsuite")) {
      const std::string name = text_of(test, "name");
      // A failed test is COMPLETED too and shows by its failures; this catches tests that were
      // skipped or not run.
      if (text_of(test, "status") != "RUN" || text_of(test, "result") != "COMPLETED") {
        run.problems.push_back("test " + name + " did not run to completion: " + test.dump());
      }
      std::vector<std::string> failures;
      for (const json& failure : member(test, "failures")) {
        failures.push_back(runner_bytes(text_of(failure, "failure")));
      }
      const json& line = member(test, "line");
      run.positions[name] = {text_of(test, "file"),
                             line.is_number_integer() ? line.get<long>() : 0};
      // emplace keeps the first entry of a repeated name, while positions above has already taken
      // the later one.
      if (!run.report.emplace(name, std::move(failures)).second) {
        run.problems.push_back("test " + name + " reported twice");
      }
    }
  }
}

// Files each logged test under its iteration, with its failures in run.iterations and its place in
// the sequence in run.orders.
void read_outcome_log(const fs::path& path, SuiteRun& run) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return;  // no test ran
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
    const json& iteration = member(entry, "iteration");
    // Catches broken JSON as well: a discarded value is no object, so member returns the empty
    // array, which is no number.
    if (!iteration.is_number_unsigned()) {
      run.problems.push_back("unreadable line in the outcome log: " + line);
      continue;
    }
    const std::size_t index = iteration.get<std::size_t>();
    // Both vectors grow together, so one index serves both. An iteration without lines stays as an
    // empty entry: if the first line says 2, entries 0 and 1 are empty.
    if (run.iterations.size() <= index) {
      run.iterations.resize(index + 1);
      run.orders.resize(index + 1);
    }
    const std::string name = text_of(entry, "test");
    std::vector<std::string> failures;
    for (const json& failure : member(entry, "failures")) {
      // No runner_bytes here, because the observer's dump writes UTF-8 as it is.
      failures.push_back(failure.is_string() ? failure.get<std::string>() : failure.dump());
    }
    run.orders[index].push_back(name);
    if (!run.iterations[index].emplace(name, std::move(failures)).second) {
      run.problems.push_back("test " + name + " logged twice in iteration " +
                             std::to_string(index));
    }
  }
}

}  // namespace

SuiteRun run_suite(const fs::path& suite, const FaultChoice& fault,
                   const std::vector<std::string>& runner_arguments, const RunSetting& setting) {
  const runner::TempDir scratch("primer-faults-");
  // Kept apart from the report and logs, so that whatever is found in it afterwards was left by
  // the run.
  const fs::path temporary = scratch.path() / "tmp";
  fs::create_directory(temporary);
  if (setting.user) {
    for (const fs::path& path : {scratch.path(), temporary}) {
      // The one number serves as both user and group.
      if (::chown(path.c_str(), *setting.user, *setting.user) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
      }
    }
  }
  const fs::path report = scratch.path() / "report.json";
  const fs::path log = scratch.path() / "outcomes.jsonl";
  const fs::path processes = scratch.path() / "processes";
  // The report and the logs that the run's processes write exist before it
  // starts, each open to the suite's user whatever umask the run has.
  for (const fs::path& path : {report, log, processes}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const bool handed = ::fchmod(fd, 0600) == 0 &&
                        (!setting.user || ::fchown(fd, *setting.user, *setting.user) == 0);
    // Saved at once, since close may change errno before the throw below uses it.
    const int error = errno;
    ::close(fd);
    if (!handed) throw std::system_error(error, std::generic_category(), path.string());
  }

  runner::ChildRequest request;
  request.program = suite;
  request.arguments = runner_arguments;
  request.arguments.push_back("--gtest_output=json:" + report.string());
  request.time_limit = SUITE_TIME_LIMIT;
  extras(request).posix.run_as = setting.user;
  extras(request).posix.umask = setting.umask;
  extras(request).posix.limits = setting.limits;
  extras(request).posix.ignored_signals = setting.ignored_signals;
  extras(request).posix.controlling_terminal = setting.terminal;
  runner::EnvChanges& env = request.environment;

  // Removing the variable, rather than leaving it alone, keeps a fault set in this process's own
  // environment from reaching the tool.
  if (fault.name.empty()) {
    env.remove(fault_vrim::FAULT_VARIABLE);
  } else {
    env.set(fault_vrim::FAULT_VARIABLE, fault.name);
  }
  // Unlike an empty fault name, an empty text is still set.
  if (fault.text) {
    env.set(fault_vrim::FAULT_TEXT_VARIABLE, *fault.text);
  } else {
    env.remove(fault_vrim::FAULT_TEXT_VARIABLE);
  }
  // The three plugin variables, one of each kind: unset, set, empty. The
  // observer fails any test after which they differ.
  env.remove("QEL_HOME");
  env.set("CLAUDE_PLUGIN_ROOT", "/opt/agent-host/plugins/qel");
  env.set("QEL_OVERRIDE_PKG_VERSION", "");
  // Values the suite must not pass on to its child; the stand-in refuses a
  // call that carries any of them.
  env.set("HOME", "/nonexistent/home");
  env.set("USERPROFILE", "C:\\Users\\someone");
  env.set("QEL_TRAMPOLINE_GUARD", "0");
  env.set("VRIM_ECHO_COMMUNE", "1");
  env.set("VRIM_SESSION_ID", "sess-of-the-host");
  env.set("VRIM_HANDOFF_CHILD", "1");
  env.set("VRIM_SKIP_RESUME", "1");
  // A TMPDIR given by the setting replaces the scratch one, but leftovers are still looked for in
  // the scratch one.
  env.set("TMPDIR", setting.tmpdir.value_or(temporary.string()));
  env.set(suite_observer::OUTCOME_LOG_VARIABLE, log.string());
  env.set(fault_vrim::PROCESS_LOG_VARIABLE, processes.string());
  if (setting.interrupt) {
    // The signal comes once the tool ("tool <pid> <home>" in the log) has
    // recorded its sentinel: its output is written by then, so a tool
    // left behind by a suite killed outright has no write left that could
    // end it by SIGPIPE; only its hang is ahead.
    extras(request).posix.interrupt = runner::PosixSetUp::Interrupt{
        *setting.interrupt, [&] {
          // In "tool 812 /tmp/h" the search from 5 skips the word and finds the space at 8; the
          // line ends at 15, so the home is the 6 characters from 9. Without the line end the path
          // may be half written, and the answer is false.
          const std::string log = read_file(processes).value_or("");
          const std::size_t home = log.find(' ', 5);
          const std::size_t end = log.find('\n');
          if (log.rfind("tool ", 0) != 0 || home == std::string::npos || end == std::string::npos ||
              end < home) {
            return false;
          }
          std::error_code error;
          // With the error code, a failed lookup reads as not there yet instead of throwing.
          return fs::exists(
              fs::path(log.substr(home + 1, end - home - 1)) / "last-seen-version.json", error);
        }};
  }

  const runner::ChildResult child = runner::run_child(request);
  SuiteRun run;
  run.status = child.status;
  // Standard error follows all of standard output, so the order between the two streams is lost.
  run.console = child.stdout_bytes + child.stderr_bytes;
  run.terminal = child.terminal_bytes;
  if (child.ending != runner::ChildEnding::EXITED) {
    run.problems.push_back("the suite did not finish within " +
                           std::to_string(SUITE_TIME_LIMIT.count()) + " s");
  }
  // An interrupted suite may end before GoogleTest writes its report, which would count as a
  // problem. The outcome log grows after each test, so it is read either way.
  if (!setting.interrupt) read_report(report, run);
  read_outcome_log(log, run);
  std::istringstream lines(read_file(processes).value_or(""));
  for (std::string line; std::getline(lines, line);) run.processes.push_back(line);
  for (const fs::directory_entry& entry : fs::directory_iterator(temporary)) {
    run.leftovers.push_back(entry.path().filename().string());
  }
  return run;
}

std::vector<std::string> list_suite_tests(const fs::path& suite) {
  runner::ChildRequest request;
  request.program = suite;
  request.arguments = {"--gtest_list_tests"};
  request.time_limit = std::chrono::seconds(60);
  const runner::ChildResult listed = runner::run_child(request);
  if (!listed.status.success()) {
    throw std::runtime_error("the suite does not list its tests: " + listed.status.debug() + " " +
                             listed.stderr_bytes);
  }
  // "primer_first_run." and then each test indented on a line of its own.
  std::vector<std::string> names;
  std::istringstream lines(listed.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    // A parameterised test is listed as "  Name  # GetParam() = ...", so the name stops at the
    // first space after the indent. Without such a space the count is huge and substr clips it to
    // the line's end.
    if (line.rfind("  ", 0) == 0) names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

// Polls every 10 ms until the process has ended or patience runs out; even with zero patience it
// looks once.
bool process_gone(int pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Signal 0 delivers nothing and only asks whether the process exists. Other errors, such as
    // EPERM, mean that it does, so only ESRCH counts.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie has ended; reaping it is up to whoever adopted it.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The name stands in brackets and may itself hold brackets or spaces, as in "812 (a) b) Z 1";
    // only after the last one does the state follow.
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns the message of a failure raised as ADD_FAILURE or FAIL does: "a.cpp:42", "Failed" and
// "no envelope" on successive lines give "no envelope". Failures of another form, such as those of
// EXPECT_EQ, give nullopt.
std::optional<std::string> failure_message(std::string_view failure) {
  const std::size_t location_end = failure.find('\n');
  if (location_end == std::string_view::npos) return std::nullopt;
  const std::string_view location = failure.substr(0, location_end);
  // The last colon, since a path may contain others.
  const std::size_t colon = location.rfind(':');
  // An empty number needs its own test, because the search for a non-digit would find nothing and
  // let it pass. A line of -1 is refused for its minus sign.
  if (colon == std::string_view::npos || colon + 1 == location.size() ||
      location.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view FAILED = "Failed\n";
  const std::string_view rest = failure.substr(location_end + 1);
  if (!rest.starts_with(FAILED)) return std::nullopt;
  return std::string(rest.substr(FAILED.size()));
}

}  // namespace faults
