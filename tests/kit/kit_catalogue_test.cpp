// The kit beside the suite, held to what it claims: CONTRACT.md names every
// piece the seven tests check; primer_replay makes each test's calls exactly
// as the test makes them; primer_host_conditions catches each fault it
// exists for with its own check, and passes a tool that behaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_paths.h"
#include "extras/child_extras.h"
#include "harness/primer_checks.h"
#include "runner/child_runner.h"
#include "runner/temp_dir.h"
#include "stand_in.h"
#include "suite_run.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

runner::ChildResult run(const fs::path& program, std::vector<std::string> arguments,
                        runner::EnvChanges environment = {}) {
  runner::ChildRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.time_limit = 120s;
  return runner::run_child(request);
}

// The document states each piece the seven tests look for, word for word,
// and each variable of the call; primer_replay offers each test.
TEST(KitContract, names_every_piece_the_seven_tests_check) {
  const std::string contract = read_text(CONTRACT_FILE);
  ASSERT_FALSE(contract.empty()) << "no " << CONTRACT_FILE;
  std::vector<std::string> pieces;
  for (const harness::PrimerPiece& piece : harness::WRAPPER_CHECKS) {
    pieces.emplace_back(piece.text);
  }
  for (const std::string_view literal : harness::COMMAND_LITERALS) pieces.emplace_back(literal);
  for (const harness::NamedPiece& piece : harness::BLURB_PIECES) pieces.emplace_back(piece.text);
  for (const char* name : fault_vrim::LOGGED_VARIABLES) pieces.emplace_back(name);
  for (const char* fixed :
       {"hook-check", "last-seen-version.json", R"({"version":"9.9.9"})", "agent_id", "session_id",
        "PreToolUse", "hookSpecificOutput", "additionalContext", "vrimery"}) {
    pieces.emplace_back(fixed);
  }
  for (const std::string& piece : pieces) {
    EXPECT_NE(contract.find("`" + piece + "`"), std::string::npos)
        << "CONTRACT.md does not state `" << piece << "`";
  }
  const std::vector<std::string> tests = list_suite_tests(FAULTY_SUITE);
  // The tests, as primer_replay takes their names.
  const runner::ChildResult usage = run(FAULTY_REPLAY, {"--help"});
  for (const std::string& test : tests) {
    EXPECT_NE(usage.stdout_bytes.find("  " + test + "\n"), std::string::npos)
        << "primer_replay does not offer " << test << ":\n"
        << usage.stdout_bytes;
  }
  // The document's cases are those of seven tests.
  EXPECT_EQ(tests.size(), 7u) << "the suite has " << tests.size() << " tests ("
                              << testing::PrintToString(tests)
                              << "), and CONTRACT.md states the cases of seven: state what a new "
                                 "test requires there, then count it here";
}

// The stand-in's log of the calls `program` made of it.
std::vector<std::string> logged_calls(const fs::path& program, std::vector<std::string> arguments,
                                      std::string* console = nullptr) {
  const runner::TempDir dir("kit-calls-");
  const fs::path log = dir.path() / "calls.jsonl";
  runner::EnvChanges environment;
  environment.set(fault_vrim::CALL_LOG_VARIABLE, log.string());
  environment.remove(fault_vrim::FAULT_VARIABLE);
  // Neither program may hand these on to the tool (the stand-in refuses a
  // call that has them), nor take the plugin variables from here.
  for (const char* name : {"VRIM_SESSION_ID", "VRIM_HANDOFF_CHILD", "VRIM_SKIP_RESUME"}) {
    environment.set(name, "from-the-caller");
  }
  environment.set("VRIM_ECHO_COMMUNE", "1");
  environment.set("QEL_HOME", "/nonexistent/plugin-home");
  const runner::ChildResult result = run(program, std::move(arguments), environment);
  EXPECT_TRUE(result.status.success()) << program << ": " << result.status.debug() << "\n"
                                       << result.stdout_bytes << result.stderr_bytes;
  if (console != nullptr) *console = result.stdout_bytes;
  return lines_of(read_text(log));
}

// What a replay printed after `label` up to the end of its line.
std::string printed_after(const std::string& console, std::string_view label) {
  const std::size_t at = console.find(label);
  if (at == std::string::npos) return "";
  const std::size_t start = at + label.size();
  return console.substr(start, console.find('\n', start) - start);
}

// What a replay printed between `label` and `next` (which may span lines,
// inside quotes).
std::string printed_between(const std::string& console, std::string_view label,
                            std::string_view next) {
  const std::size_t at = console.find(label);
  if (at == std::string::npos) return "";
  const std::size_t start = at + label.size();
  const std::size_t end = console.find(next, start);
  return end == std::string::npos ? "" : console.substr(start, end - start);
}

// Each rerun command a replay printed: what follows "rerun by hand: " up to
// the line that follows it (a command may span lines, inside quotes).
std::vector<std::string> rerun_commands(const std::string& console) {
  std::vector<std::string> commands;
  constexpr std::string_view LABEL = "rerun by hand: ";
  constexpr std::string_view NEXT = "\nsentinel before: ";
  for (std::size_t at = console.find(LABEL); at != std::string::npos;
       at = console.find(LABEL, at + 1)) {
    const std::size_t start = at + LABEL.size();
    const std::size_t end = console.find(NEXT, start);
    if (end == std::string::npos) break;
    commands.push_back(console.substr(start, end - start));
  }
  return commands;
}

// A call log line without what the call found in the home: a rerun finds
// the home as the replay left it.
std::string without_sentinel(const std::string& line) {
  json call = json::parse(line, nullptr, false);
  if (call.is_object()) call.erase("sentinel");
  return call.dump();
}

// `command` run by sh as a user pastes it, the call log in `log`; the
// environment as logged_calls gives it.
runner::ChildResult run_in_sh(const std::string& command, const fs::path& log) {
  runner::EnvChanges environment;
  environment.set(fault_vrim::CALL_LOG_VARIABLE, log.string());
  environment.remove(fault_vrim::FAULT_VARIABLE);
  for (const char* name : {"VRIM_SESSION_ID", "VRIM_HANDOFF_CHILD", "VRIM_SKIP_RESUME"}) {
    environment.set(name, "from-the-caller");
  }
  environment.set("VRIM_ECHO_COMMUNE", "1");
  environment.set("QEL_HOME", "/nonexistent/plugin-home");
  return run("/bin/sh", {"-c", command}, environment);
}

// primer_replay TEST makes the calls the suite's test TEST makes, in the
// same order, with the same arguments, variables and payload bytes, on the
// same sentinel; keeps the home it names with each payload beside it; and
// prints for each call a command that makes that call again.
TEST(KitReplay, makes_each_tests_calls_as_the_test_makes_them) {
  for (const std::string& test : list_suite_tests(FAULTY_SUITE)) {
    SCOPED_TRACE(test);
    const std::vector<std::string> suite =
        logged_calls(FAULTY_SUITE, {"--gtest_filter=primer_first_run." + test});
    std::string console;
    const std::vector<std::string> replay = logged_calls(FAULTY_REPLAY, {test}, &console);
    ASSERT_FALSE(suite.empty()) << "the suite's test made no call";
    EXPECT_EQ(replay, suite);
    const fs::path home = printed_after(console, "plugin home: ");
    const fs::path kept = printed_after(console, "The plugin home and the payloads are kept in ");
    ASSERT_FALSE(kept.empty()) << console;
    EXPECT_TRUE(fs::is_directory(home)) << "the replay's home is not kept: " << home;
    EXPECT_EQ(home.parent_path(), kept) << console;

    const std::vector<std::string> commands = rerun_commands(console);
    ASSERT_EQ(commands.size(), suite.size()) << console;
    const runner::TempDir dir("kit-rerun-");
    for (std::size_t call = 0; call < commands.size(); ++call) {
      SCOPED_TRACE(commands[call]);
      const fs::path log = dir.path() / ("call-" + std::to_string(call) + ".jsonl");
      const runner::ChildResult rerun = run_in_sh(commands[call], log);
      EXPECT_TRUE(rerun.status.success()) << rerun.status.debug() << rerun.stderr_bytes;
      const std::vector<std::string> again = lines_of(read_text(log));
      ASSERT_EQ(again.size(), 1u) << "the rerun made " << again.size() << " calls";
      EXPECT_EQ(without_sentinel(again.front()), without_sentinel(suite[call]));
    }
    // The command the replay gives for removing what it kept does so.
    const std::string removal = printed_after(console, "Remove them with: ");
    EXPECT_TRUE(run("/bin/sh", {"-c", removal}).status.success()) << removal;
    EXPECT_FALSE(fs::exists(kept)) << removal;
  }
}

// The replay as the archives ship it, and the tool, in folders named with
// every character a shell reads specially: every command it prints makes
// exactly its call when pasted, and nothing else runs.
TEST(KitReplay, its_commands_are_safe_to_paste_whatever_the_folders_are_named) {
  const runner::TempDir dir("kit-paste-");
  const std::string odd = "a b&c;d|e(f)g<h>i*j?k[l]~m#n!o{p}q$r`s'tu\"v\\w\nx%y^z";
  const fs::path tools = dir.path() / ("tools " + odd);
  const fs::path temporary = dir.path() / ("tmp " + odd);
  fs::create_directories(tools);
  fs::create_directories(temporary);
  fs::copy_file(FAULTY_REPLAY_BESIDE, tools / "primer_replay");
  fs::copy_file(FAULT_VRIM, tools / "vrim");
  const fs::path log = dir.path() / "replay.jsonl";
  const fs::path witness = dir.path() / "ran";
  runner::EnvChanges environment;
  environment.set(fault_vrim::CALL_LOG_VARIABLE, log.string());
  environment.remove(fault_vrim::FAULT_VARIABLE);
  environment.set("TMPDIR", temporary.string());
  const runner::ChildResult replay =
      run(tools / "primer_replay", {"vrim_echo_commune_guard_skips_emission"}, environment);
  ASSERT_TRUE(replay.status.success()) << replay.stdout_bytes << replay.stderr_bytes;
  const std::vector<std::string> calls = lines_of(read_text(log));
  const std::vector<std::string> commands = rerun_commands(replay.stdout_bytes);
  ASSERT_EQ(commands.size(), 1u) << replay.stdout_bytes;
  ASSERT_EQ(calls.size(), 1u);
  const fs::path again = dir.path() / "again.jsonl";
  // Anything a misquoted word ran would have to get past this line too.
  const runner::ChildResult rerun =
      run_in_sh(commands.front() + " && touch " + witness.string(), again);
  EXPECT_TRUE(rerun.status.success()) << rerun.status.debug() << rerun.stderr_bytes;
  EXPECT_TRUE(fs::exists(witness));
  const std::vector<std::string> made = lines_of(read_text(again));
  ASSERT_EQ(made.size(), 1u) << commands.front();
  EXPECT_EQ(without_sentinel(made.front()), without_sentinel(calls.front()));
  const std::string removal =
      printed_between(replay.stdout_bytes, "Remove them with: ", "\nRun primer_first_run");
  EXPECT_TRUE(run("/bin/sh", {"-c", removal}).status.success()) << removal;
  EXPECT_TRUE(fs::is_empty(temporary)) << removal;
}

TEST(KitReplay, refuses_a_name_that_is_no_test) {
  const runner::ChildResult result = run(FAULTY_REPLAY, {"second_invocation"});
  EXPECT_EQ(result.status.debug(), "exit status: 2");
  EXPECT_NE(result.stderr_bytes.find("no test is named \"second_invocation\""), std::string::npos)
      << result.stderr_bytes;
  EXPECT_EQ(run(FAULTY_REPLAY, {}).status.debug(), "exit status: 2");
}

// One fault of the stand-in and the one check of primer_host_conditions
// that must catch it, with the start of its message; every other check
// passes. No fault: every check passes.
struct HostConditionRow {
  const char* name;
  const char* fault;
  const char* check;
  const char* message_start;
  // The fault shows to every user but root: where the checks themselves
  // run as an ordinary user, each check that calls twice may catch it too.
  bool root_alone_escapes = false;
  // How many of the check's expectations fail: a call that crashes also
  // shows no primer.
  std::size_t failed_expectations = 1;
};

void PrintTo(const HostConditionRow& row, std::ostream* out) { *out << row.name; }

const HostConditionRow HOST_CONDITION_ROWS[] = {
    {"behaves", "", nullptr, nullptr},
    {"decides_without_a_lock", "no-lock", "sixteen_first_calls_at_once",
     "16 first calls started together in a fresh home showed the primer "},
    {"compares_the_record_by_substring", "substring-record", "another_version_recorded_before",
     "in a home where 9.9.90 showed its primer, the first call of 9.9.9 showed no primer; the "
     "user never sees it"},
    {"reads_the_record_in_the_users_home", "record-read-in-user-home",
     "users_home_apart_from_the_plugin_home",
     "with the user's home apart from the plugin home, the second call showed the primer again; "
     "the user sees it on every call"},
    {"records_with_mode_600_decimal", "record-mode-600-decimal", "as_an_ordinary_user",
     "as an ordinary user, the second call showed the primer again; the user sees it on every "
     "call",
     true},
    {"goes_silent_after_a_subagents_call", "silence-after-agent", "subagent_call_first",
     "after a subagent's call, the main agent's first call showed no primer; the user never "
     "sees it"},
    {"records_then_crashes_on_a_payload_member", "crash-on-tool-input", "a_hosts_large_payload",
     "with a host's payload of 256 KiB (a file being written), the first call ended with signal: "
     "6 (SIGABRT); the host shows the user a hook error",
     false, 2},
    {"reads_only_the_first_4_kib", "first-4-kib", "a_hosts_large_payload",
     "with a host's payload of 256 KiB (a file being written), the first call ended with signal: "
     "6 (SIGABRT); the host shows the user a hook error",
     false, 3},
    {"splits_the_homes_path_at_a_space", "unquoted-home",
     "a_home_with_spaces_and_letters_outside_ascii",
     "in a plugin home whose path holds spaces and letters outside ASCII, the second call showed "
     "the primer again; the user sees it on every call"},
    {"records_wrongly_under_contention", "wrong-record-when-contended",
     "sixteen_first_calls_at_once",
     "after 16 first calls started together, last-seen-version.json does not record 9.9.9 "
     "(round "},
    {"prints_a_log_line_before_its_envelope", "log-before-envelope",
     "standard_output_is_one_json_object",
     "the first call's standard output is not exactly one JSON object; a host reads the whole "
     "standard output, trimmed, as one JSON object"},
};

// The build of primer_host_conditions that runs the stand-in, or one that
// PRIMER_CATALOGUE_HOST_CONDITIONS names: an unpacked archive's, with the
// stand-in put beside it as its vrim (scripts/try-packages).
fs::path judged_host_conditions() {
  const char* other = std::getenv("PRIMER_CATALOGUE_HOST_CONDITIONS");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(FAULTY_HOST_CONDITIONS);
}

// The checks primer_host_conditions makes.
constexpr std::size_t HOST_CHECKS = 8;

class KitHostConditions : public testing::TestWithParam<HostConditionRow> {};

TEST_P(KitHostConditions, each_check_catches_its_fault_and_only_it) {
  const HostConditionRow& row = GetParam();
  const runner::TempDir dir("kit-host-");
  const fs::path report_path = dir.path() / "report.json";
  runner::EnvChanges environment;
  environment.set(fault_vrim::FAULT_VARIABLE, row.fault);
  const runner::ChildResult result =
      run(judged_host_conditions(), {"--gtest_output=json:" + report_path.string()}, environment);
  EXPECT_EQ(result.status.debug(), row.check == nullptr ? "exit status: 0" : "exit status: 1")
      << result.stdout_bytes << result.stderr_bytes;
  const json report = json::parse(read_text(report_path), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no report; " << result.stdout_bytes << result.stderr_bytes;
  std::map<std::string, std::vector<std::string>> failures;
  std::map<std::string, bool> skipped;
  for (const json& suite : report["testsuites"]) {
    for (const json& test : suite["testsuite"]) {
      const std::string name = test["name"];
      failures[name];
      skipped[name] = test.value("result", "") == "SKIPPED";
      if (!test.contains("failures")) continue;
      // Each "<file>:<line>\n" and the runner's report of the check, which
      // ends with the check's own message.
      for (const json& failure : test["failures"]) failures[name].push_back(failure["failure"]);
    }
  }
  ASSERT_EQ(failures.size(), HOST_CHECKS) << report.dump();
  const bool others_may_catch_it = row.root_alone_escapes && ::geteuid() != 0;
  for (const auto& [check, messages] : failures) {
    SCOPED_TRACE(check);
    if (row.check == nullptr || check != row.check) {
      if (!others_may_catch_it) {
        EXPECT_TRUE(messages.empty()) << messages.front();
      }
      continue;
    }
    if (skipped[check]) {
      GTEST_SKIP() << "primer_host_conditions skipped " << check
                   << " here, so it cannot show the fault; its output:\n"
                   << result.stdout_bytes;
    }
    ASSERT_EQ(messages.size(), row.failed_expectations) << testing::PrintToString(messages);
    EXPECT_NE(messages.front().find(row.message_start), std::string::npos) << messages.front();
  }
}

// A call that exited but left a process holding its output is said to
// have done so, not to have run past the limit.
TEST(KitHostConditionsWording, a_process_left_holding_the_output_is_named) {
  runner::EnvChanges environment;
  environment.set(fault_vrim::FAULT_VARIABLE, "hold-output");
  const runner::ChildResult result =
      run(judged_host_conditions(), {"--gtest_filter=*users_home_apart*"}, environment);
  EXPECT_EQ(result.status.debug(), "exit status: 1");
  EXPECT_NE(result.stdout_bytes.find("the first call exited (exit status: 0) but left a process "
                                     "that held its standard output or error open past the "
                                     "limit; the host waits for both streams to end"),
            std::string::npos)
      << result.stdout_bytes;
  EXPECT_EQ(result.stdout_bytes.find("did not end within the limit"), std::string::npos)
      << result.stdout_bytes;
}

// The checks pass a tool that behaves whatever the umask their user runs
// them under, as an ordinary user: their own homes stay usable, and the
// tool keeps the umask.
TEST(KitHostConditionsUmask, pass_a_tool_that_behaves_under_any_umask) {
  for (const std::uint32_t mask : {0177u, 0777u}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    runner::ChildRequest request;
    request.program = judged_host_conditions();
    request.environment.remove(fault_vrim::FAULT_VARIABLE);
    request.time_limit = 300s;
    extras(request).posix.umask = mask;
    if (::geteuid() == 0) extras(request).posix.run_as = 65534;  // nobody
    const runner::ChildResult result = runner::run_child(request);
    EXPECT_EQ(result.status.debug(), "exit status: 0")
        << result.stdout_bytes << result.stderr_bytes;
  }
}

// primer-suite run from `folder` with `arguments`, as a user types it there.
runner::ChildResult run_primer_suite(const fs::path& folder, std::vector<std::string> arguments,
                                     runner::EnvChanges environment,
                                     runner::PosixSetUp setup = {}) {
  runner::ChildRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder.string(),
                       KIT_PRIMER_SUITE};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = std::move(environment);
  request.time_limit = 300s;
  extras(request).posix = std::move(setup);
  return runner::run_child(request);
}

// The folders primer-suite made in `temporary` that are still there.
std::vector<std::string> primer_suite_folders(const fs::path& temporary) {
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(temporary)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("primer-suite-", 0) == 0) left.push_back(name);
  }
  return left;
}

class KitPrimerSuite : public testing::Test {
 protected:
  KitPrimerSuite() {
    fs::create_directories(tools_);
    fs::create_directories(temporary_);
    fs::copy_file(FAULT_VRIM, tools_ / "vrim tool");
  }
  // The tool's command, by a path relative to folder(), in a folder named
  // with every character a shell treats specially.
  std::vector<std::string> command() const {
    return {"./" + tools_.filename().string() + "/vrim tool"};
  }
  const fs::path& folder() const { return dir_.path(); }
  runner::EnvChanges environment(const char* fault = "") const {
    runner::EnvChanges environment;
    environment.set("TMPDIR", temporary_.string());
    environment.set(fault_vrim::FAULT_VARIABLE, fault);
    return environment;
  }
  std::vector<std::string> with_command(std::vector<std::string> arguments) const {
    arguments.push_back("--");
    for (const std::string& word : command()) arguments.push_back(word);
    return arguments;
  }

  const runner::TempDir dir_{"kit-primer-suite-"};
  const fs::path tools_ = dir_.path() / "tools $x `y` 'q' \"d\" &;|\nline";
  const fs::path temporary_ = dir_.path() / "tmp";
};

// The suite, the replay and the host conditions against a command typed in
// the folder primer-suite starts in: each program's own verdict and exit
// status, and nothing of primer-suite's left behind.
TEST_F(KitPrimerSuite, runs_each_program_against_a_command_typed_from_here) {
  const runner::ChildResult passes = run_primer_suite(folder(), with_command({}), environment());
  EXPECT_EQ(passes.status.debug(), "exit status: 0") << passes.stdout_bytes << passes.stderr_bytes;
  const std::string all_passed =
      "[  PASSED  ] " + std::to_string(list_suite_tests(FAULTY_SUITE).size()) + " tests.";
  EXPECT_NE(passes.stdout_bytes.find(all_passed), std::string::npos) << passes.stdout_bytes;

  const runner::ChildResult fails =
      run_primer_suite(folder(), with_command({"--gtest_filter=*second_invocation*"}),
                       environment("ignore-sentinel"));
  EXPECT_EQ(fails.status.debug(), "exit status: 1") << fails.stdout_bytes << fails.stderr_bytes;
  EXPECT_NE(fails.stdout_bytes.find("second invocation must NOT re-prompt"), std::string::npos)
      << fails.stdout_bytes;

  const runner::ChildResult replay = run_primer_suite(
      folder(), with_command({"replay", "second_invocation_does_not_re_prompt"}), environment());
  EXPECT_EQ(replay.status.debug(), "exit status: 0") << replay.stdout_bytes << replay.stderr_bytes;
  EXPECT_NE(replay.stdout_bytes.find("=== call 2 of 2"), std::string::npos) << replay.stdout_bytes;
  EXPECT_NE(replay.stdout_bytes.find(
                "Run primer-suite --gtest_filter='*.second_invocation_does_not_re_prompt' -- "),
            std::string::npos)
      << replay.stdout_bytes;
  const std::string kept =
      printed_after(replay.stdout_bytes, "The plugin home and the payloads are kept in ");
  ASSERT_FALSE(kept.empty()) << replay.stdout_bytes;
  fs::remove_all(kept);

  const runner::ChildResult host =
      run_primer_suite(folder(), with_command({"host-conditions", "--gtest_filter=*sixteen*"}),
                       environment("no-lock"));
  EXPECT_EQ(host.status.debug(), "exit status: 1") << host.stdout_bytes << host.stderr_bytes;
  EXPECT_NE(host.stdout_bytes.find("16 first calls started together in a fresh home showed the "
                                   "primer "),
            std::string::npos)
      << host.stdout_bytes;

  EXPECT_TRUE(fs::is_empty(temporary_)) << testing::PrintToString(primer_suite_folders(temporary_));
}

// A command line it cannot read ends it at once with status 2 and one line
// saying how it is used.
TEST_F(KitPrimerSuite, refuses_a_command_line_it_cannot_read) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--gtest_shuffle"},
      {"bogus", "--", "./tool"},
      {"replay", "--", "./tool"},
      {"--gtest_shuffle", "--"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const runner::ChildResult result = run_primer_suite(folder(), arguments, environment());
    EXPECT_EQ(result.status.debug(), "exit status: 2");
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_EQ(std::count(result.stderr_bytes.begin(), result.stderr_bytes.end(), '\n'), 1)
        << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find("usage: primer-suite"), std::string::npos)
        << result.stderr_bytes;
  }
  EXPECT_TRUE(fs::is_empty(temporary_));
}

// Interrupted while the tool hangs, whether the signal is sent to it alone
// (then it passes it on) or to its whole group (a terminal's Ctrl-C): the
// suite cleans up, then primer-suite removes its folder and ends by the
// same signal; no process of the run is left.
TEST_F(KitPrimerSuite, an_interrupt_reaches_the_suite_and_leaves_nothing) {
  const struct {
    const char* name;
    int signal;
    bool to_group;
  } cases[] = {{"SIGTERM to it alone", SIGTERM, false}, {"SIGINT to its group", SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_.path() / "processes";
    fs::remove(log);
    runner::EnvChanges env = environment("hang");
    env.set(fault_vrim::PROCESS_LOG_VARIABLE, log.string());
    runner::PosixSetUp setup;
    setup.interrupt = runner::PosixSetUp::Interrupt{
        c.signal, [&] { return read_text(log).find("tool ") != std::string::npos; }, c.to_group};
    const runner::ChildResult result = run_primer_suite(
        folder(), with_command({"--gtest_filter=*first_install*"}), env, std::move(setup));
    EXPECT_EQ(result.status.debug(),
              c.signal == SIGTERM ? "signal: 15 (SIGTERM)" : "signal: 2 (SIGINT)")
        << result.stdout_bytes << result.stderr_bytes;
    EXPECT_TRUE(fs::is_empty(temporary_))
        << testing::PrintToString(primer_suite_folders(temporary_));
    for (const std::string& line : lines_of(read_text(log))) {
      std::istringstream fields(line);
      std::string kind;
      int pid = 0;
      fields >> kind >> pid;
      EXPECT_TRUE(process_gone(pid, 5s)) << line << ": still running";
    }
  }
}

// A folder that a killed primer-suite left (its owner gone) is removed by
// the next start; one whose owner still runs is left alone.
TEST_F(KitPrimerSuite, the_next_start_removes_the_folders_of_runs_that_are_gone) {
  const fs::path gone = temporary_ / "primer-suite-Gone01";
  const fs::path running = temporary_ / "primer-suite-Runs01";
  for (const fs::path& folder : {gone, running}) fs::create_directory(folder);
  std::ofstream(gone / "owner") << "2147483646\n";
  std::ofstream(running / "owner") << ::getpid() << "\n";
  const runner::ChildResult listed =
      run_primer_suite(folder(), with_command({"--gtest_list_tests"}), environment());
  EXPECT_EQ(listed.status.debug(), "exit status: 0") << listed.stderr_bytes;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(running));
}

INSTANTIATE_TEST_SUITE_P(Faults, KitHostConditions, testing::ValuesIn(HOST_CONDITION_ROWS),
                         [](const testing::TestParamInfo<HostConditionRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
