// primer_host_conditions: what a host does that the seven acceptance tests
// never do, tried on the vrim beside this program. Each check judges only
// what the user would see (how many primers, and when), never where or how
// the tool keeps its files, and says in its message what the user would
// see go wrong. Not part of the acceptance suite's verdict.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extras/child_extras.h"
#include "harness/envelope_reader.h"
#include "harness/hook_invocation.h"
#include "harness/primer_checks.h"
#include "harness/runner_arguments.h"
#include "harness/sentinel_file.h"
#include "harness/suite_config.h"
#include "harness/system.h"
#include "harness/text.h"
#include "runner/interrupt_cleanup.h"
#include "runner/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using harness::ExtraVariables;

constexpr std::string_view MAIN_AGENT = R"({"session_id":"sess-host"})";
constexpr std::string_view SUBAGENT = R"({"session_id":"sess-host","agent_id":"sub-host"})";

// How one call went, as the host sees it.
struct Answer {
  bool ended = false;  // exited, with both streams ended, within the limit
  runner::ChildEnding ending = runner::ChildEnding::EXITED;
  runner::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool shown = false;  // the user would see the primer
};

// What a call is made with beyond the suite's own call.
struct CallSetting {
  ExtraVariables extra;
  std::optional<fs::path> user_home;    // HOME and USERPROFILE apart from the plugin home
  std::optional<std::uint32_t> run_as;  // POSIX: the user (and group) to run as
};

fs::path tool() {
  const fs::path path = harness::vrim_executable();
  if (const std::optional<std::string> why = harness::sys::not_a_regular_file(path)) {
    ADD_FAILURE() << "vrim binary must be built: " << path.string() << ": " << *why;
  }
  return path;
}

Answer call(const fs::path& plugin_home, std::string_view payload, const CallSetting& setting = {},
            const std::function<void(runner::ProcessId)>& on_started = {}) {
  runner::ChildRequest request = harness::hook_call(tool(), plugin_home, payload, setting.extra);
  request.on_started = on_started;
  if (setting.user_home) {
    request.environment.set("HOME", setting.user_home->string());
    request.environment.set("USERPROFILE", setting.user_home->string());
  }
  if (setting.run_as) runner::extras(request).posix.run_as = *setting.run_as;
  Answer answer;
  runner::ChildResult result;
  try {
    result = runner::run_child(request);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "vrim hook-check could not be started: " << error.what()
                  << "; the host shows the user a hook error on every tool use";
    return answer;
  }
  answer.ended = result.ending == runner::ChildEnding::EXITED;
  answer.ending = result.ending;
  answer.status = result.status;
  answer.stdout_bytes = std::move(result.stdout_bytes);
  answer.stderr_bytes = std::move(result.stderr_bytes);
  answer.shown =
      harness::shows_text(harness::decode_utf8_lossy(answer.stdout_bytes), harness::PRIMER_TAG);
  return answer;
}

// What the tool said, for a message.
std::string streams(const Answer& answer) {
  return "; stdout=" + harness::cut_for_message(harness::decode_utf8_lossy(answer.stdout_bytes)) +
         " stderr=" + harness::cut_for_message(harness::decode_utf8_lossy(answer.stderr_bytes));
}

// A call that did not end, or ended with a status other than 0, is what the
// host reports as a failed hook; the message says which call it was.
void expect_clean_end(const Answer& answer, std::string_view which) {
  if (answer.ending == runner::ChildEnding::LEFT_RUNNING) {
    ADD_FAILURE() << which << " exited (" << answer.status.debug()
                  << ") but left a process that held its standard output or error open past "
                     "the limit; the host waits for both streams to end, on every tool use"
                  << streams(answer);
  } else if (!answer.ended) {
    ADD_FAILURE() << which << " did not end within the limit; the host waits on every tool use"
                  << streams(answer);
  } else if (!answer.status.success()) {
    ADD_FAILURE() << which << " ended with " << answer.status.debug()
                  << "; the host shows the user a hook error" << streams(answer);
  }
}

// Two calls of the main agent in `plugin_home` under `condition` (the
// message's opening words): the primer on the first, silence on the
// second, as the user must see it.
void expect_primer_once(const fs::path& plugin_home, std::string_view condition,
                        const CallSetting& setting = {},
                        std::string_view first_call = "the first call",
                        std::string_view second_call = "the second call",
                        std::string_view payload = MAIN_AGENT) {
  const std::string when = std::string(condition) + ", ";
  const Answer first = call(plugin_home, payload, setting);
  expect_clean_end(first, when + std::string(first_call));
  EXPECT_TRUE(first.shown) << when << first_call << " showed no primer; the user never sees it"
                           << streams(first);
  const Answer second = call(plugin_home, payload, setting);
  expect_clean_end(second, when + std::string(second_call));
  EXPECT_FALSE(second.shown) << when << second_call
                             << " showed the primer again; the user sees it on every call"
                             << streams(second);
}

// The record the contract asks for: the sentinel holds the version.
bool records_version(const fs::path& plugin_home) {
  const harness::SentinelText reading = harness::read_sentinel_file(plugin_home);
  return reading.has_value() && reading->find(harness::OVERRIDE_VERSION) != std::string::npos;
}

// Sixteen first calls started together in one fresh home, as a host that
// runs tool calls in parallel makes them on a real first use. Each call is
// started and left waiting for its payload until all sixteen run; then
// every payload is written at once, so that the calls decide together
// however long a tool takes to start. A few rounds, each in a fresh home.
// (A tool that decides before it reads its payload is caught only when
// its start-up happens to line up.)
TEST(HostConditions, sixteen_first_calls_at_once) {
  constexpr int CALLS = 16;
  constexpr int ROUNDS = 5;
  for (int round = 1; round <= ROUNDS; ++round) {
    const runner::TempDir home("primer-host-");
    std::vector<Answer> answers(CALLS);
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    // Called once a call's tool runs, before its payload is written: waits
    // until every tool of the round runs.
    const auto wait_for_the_others = [&](runner::ProcessId) {
      std::unique_lock lock(mutex);
      if (++started == CALLS) all_started.notify_all();
      all_started.wait(lock, [&] { return started >= CALLS; });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i) {
      threads.emplace_back([&, i] {
        answers[i] = call(home.path(), MAIN_AGENT, {}, wait_for_the_others);
        // A call that could not start must not hold up the others.
        const std::lock_guard lock(mutex);
        if (started < CALLS && !answers[i].ended) {
          started = CALLS;
          all_started.notify_all();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();

    const auto shown = std::count_if(answers.begin(), answers.end(),
                                     [](const Answer& answer) { return answer.shown; });
    for (const Answer& answer : answers) expect_clean_end(answer, "one of 16 first calls at once");
    const std::string in_round =
        " (round " + std::to_string(round) + " of " + std::to_string(ROUNDS) + ")";
    EXPECT_EQ(shown, 1) << CALLS
                        << " first calls started together in a fresh home showed the primer "
                        << shown << " times" << in_round << "; the user sees it " << shown
                        << " times where it must come once";
    EXPECT_TRUE(records_version(home.path()))
        << "after " << CALLS << " first calls started together, " << harness::SENTINEL_FILE_NAME
        << " does not record " << harness::OVERRIDE_VERSION << in_round << ": "
        << harness::read_sentinel_file(home.path()).debug();
    const Answer next = call(home.path(), MAIN_AGENT);
    expect_clean_end(next, "the call after 16 first calls at once");
    EXPECT_FALSE(next.shown) << "after " << CALLS
                             << " first calls started together, the next call showed the primer "
                                "again"
                             << in_round << "; the user sees it once more" << streams(next);
    if (testing::Test::HasFailure()) return;
  }
}

// A home where another version showed its primer and recorded itself: the
// version at hand is new there. 9.9.90 before 9.9.9 catches a record
// compared by substring; 9.9.9 before 9.9.10 would not.
TEST(HostConditions, another_version_recorded_before) {
  const runner::TempDir home("primer-host-");
  CallSetting older_version;
  older_version.extra = {{"QEL_OVERRIDE_PKG_VERSION", "9.9.90"}};
  const Answer older = call(home.path(), MAIN_AGENT, older_version);
  expect_clean_end(older, "the call of 9.9.90");
  expect_primer_once(home.path(), "in a home where 9.9.90 showed its primer", {},
                     "the first call of 9.9.9", "the second call of 9.9.9");
}

// The user's home (HOME, USERPROFILE) an empty directory apart from the
// plugin home, as it is outside the suite.
TEST(HostConditions, users_home_apart_from_the_plugin_home) {
  const runner::TempDir home("primer-host-");
  const runner::TempDir user("primer-user-");
  CallSetting apart;
  apart.user_home = user.path();
  expect_primer_once(home.path(), "with the user's home apart from the plugin home", apart);
}

#ifndef _WIN32
// The user to run as: "nobody" as /etc/passwd lists it, else 65534. The
// file is read here: a static build cannot ask the system's user database.
std::uint32_t ordinary_user() {
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    if (line.rfind("nobody:", 0) != 0) continue;
    // nobody:x:<uid>:...
    const std::size_t start = line.find(':', 7);
    if (start == std::string::npos) break;
    try {
      return static_cast<std::uint32_t>(std::stol(line.substr(start + 1)));
    } catch (const std::exception&) {
      break;
    }
  }
  return 65534;
}

// A folder on `start`'s path that other users may not enter, if any.
std::optional<fs::path> closed_to_others(const fs::path& start) {
  struct stat info {};
  for (fs::path folder = fs::absolute(start);; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) return folder;
    if (folder == folder.root_path() || folder.empty()) return std::nullopt;
  }
}

// Why another user cannot run `program` in a home below `home_folder`, and
// what to do about it; absent when they can.
std::optional<std::string> unreachable_for_others(const fs::path& program,
                                                  const fs::path& home_folder) {
  struct stat info {};
  const fs::path full = fs::absolute(program);
  if (::stat(full.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
    return full.string() + " is not executable by other users; make it so (chmod a+rx)";
  }
  if (const std::optional<fs::path> folder = closed_to_others(full.parent_path())) {
    return "other users may not enter " + folder->string() +
           "; unpack the suite where every user can run it (for example under /tmp)";
  }
  // root's temporary folder is private on some systems (macOS: under
  // /var/folders).
  if (const std::optional<fs::path> folder = closed_to_others(home_folder)) {
    return "other users may not enter " + folder->string() +
           ", the temporary folder; run with TMPDIR=/tmp, or another folder every user may "
           "enter";
  }
  return std::nullopt;
}
#endif

// An ordinary user, in a home of their own: started as root, the calls run
// as "nobody"; otherwise as the user who started this program.
TEST(HostConditions, as_an_ordinary_user) {
  const runner::TempDir home("primer-host-");
  CallSetting setting;
#ifdef _WIN32
  // Windows: the calls run as the user who started this program.
#else
  if (::geteuid() == 0) {
    const std::uint32_t user = ordinary_user();
    const fs::path program = harness::vrim_executable();
    if (const std::optional<std::string> why =
            unreachable_for_others(program, home.path().parent_path())) {
      GTEST_SKIP() << "cannot run vrim as an ordinary user: " << *why;
    }
    ASSERT_EQ(::chown(home.path().c_str(), user, user), 0);
    setting.run_as = user;
  }
#endif
  expect_primer_once(home.path(), "as an ordinary user", setting);
}

// A subagent's call first, as when the host's first tool use in a session
// is a subagent's: silence for it, then the primer once for the main agent.
TEST(HostConditions, subagent_call_first) {
  const runner::TempDir home("primer-host-");
  const Answer subagent = call(home.path(), SUBAGENT);
  expect_clean_end(subagent, "the subagent's call");
  EXPECT_FALSE(subagent.shown) << "a subagent's first call showed the primer; the user sees it "
                                  "inside a subagent's tool use"
                               << streams(subagent);
  expect_primer_once(home.path(), "after a subagent's call", {}, "the main agent's first call",
                     "the main agent's second call");
}

// A payload as a host sends it before a file is written: the event, the
// tool and its input, the session's transcript and folder, and a file's
// content of 256 KiB with quotes, escapes, line ends and text outside ASCII.
std::string realistic_payload() {
  std::string content;
  const std::string_view line =
      "export const greeting = \\\"h\\u00e9llo\\\"; // \\t caf\xC3\xA9 \\u2713 \\\\n\\n";
  while (content.size() < 256 * 1024) content += line;
  return R"({"session_id":"sess-host","transcript_path":"/home/someone/.agent/projects/demo/sess-host.jsonl",)"
         R"("cwd":"/home/someone/demo","permission_mode":"default","hook_event_name":"PreToolUse",)"
         R"("tool_name":"Write","tool_input":{"file_path":"/home/someone/demo/src/greeting.ts",)"
         R"("content":")" +
         content + R"("},"tool_use_id":"toolu_01"})";
}

// A host's real PreToolUse payload, hundreds of KiB long: the primer once,
// then silence.
TEST(HostConditions, a_hosts_large_payload) {
  const runner::TempDir home("primer-host-");
  expect_primer_once(home.path(), "with a host's payload of 256 KiB (a file being written)", {},
                     "the first call", "the second call", realistic_payload());
}

// A plugin home whose path holds spaces and letters outside ASCII, as a
// user's home folder often does ("C:\Users\Zoë Martín", "Application
// Support").
TEST(HostConditions, a_home_with_spaces_and_letters_outside_ascii) {
  const runner::TempDir folder("primer-host-");
  const fs::path home = folder.path() / fs::path(u8"plugin home Zoë Martín 数据");
  const std::optional<harness::sys::SystemError> error = harness::sys::make_private_directory(home);
  ASSERT_FALSE(error) << "making " << home << ": " << error->text;
  expect_primer_once(home, "in a plugin home whose path holds spaces and letters outside ASCII");
}

// A host parses the tool's whole standard output, trimmed, as one JSON
// object: a call that shows the primer prints that object and nothing else,
// and a silent call prints nothing or one JSON object.
TEST(HostConditions, standard_output_is_one_json_object) {
  const runner::TempDir home("primer-host-");
  const auto one_object = [](const Answer& answer) {
    return harness::read_envelope_line(answer.stdout_bytes).kind != harness::LineKind::NOT_JSON &&
           answer.stdout_bytes.find_first_not_of(" \t\r\n") != std::string::npos &&
           answer.stdout_bytes[answer.stdout_bytes.find_first_not_of(" \t\r\n")] == '{';
  };
  const Answer first = call(home.path(), MAIN_AGENT);
  expect_clean_end(first, "the first call");
  EXPECT_TRUE(first.shown) << "the first call showed no primer" << streams(first);
  EXPECT_TRUE(!first.shown || one_object(first))
      << "the first call's standard output is not exactly one JSON object; a host reads the "
         "whole standard output, trimmed, as one JSON object and takes anything else for plain "
         "text, so the user never sees the primer"
      << streams(first);
  const Answer second = call(home.path(), MAIN_AGENT);
  expect_clean_end(second, "the second call");
  const bool blank = second.stdout_bytes.find_first_not_of(" \t\r\n") == std::string::npos;
  EXPECT_TRUE(blank || one_object(second))
      << "the second call's standard output is neither empty nor exactly one JSON object; a "
         "host reads the whole standard output, trimmed, as one JSON object and shows anything "
         "else to the user as plain text"
      << streams(second);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  if (const std::optional<std::string> error = harness::invalid_runner_arguments(arguments)) {
    std::cerr << "primer_host_conditions: " << *error << "; no check was run\n";
    return 2;
  }
  runner::clean_up_on_termination_signals();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
