// primer_replay TEST: runs the vrim beside it as the acceptance test TEST
// does (the same steps in the same order, the same environment changes, the
// same payload bytes) in a plugin home that it keeps, and shows everything
// for each call: the command line, the environment given, the payload (kept
// in a file beside the home) and a command that makes the call again by
// hand, the sentinel before and after, the exit status and both output
// streams.
// It judges nothing; the suite does.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness/checks.h"
#include "harness/hook_invocation.h"
#include "harness/sentinel_file.h"
#include "harness/suite_config.h"
#include "harness/system.h"
#include "harness/text.h"
#include "runner/child_runner.h"
#include "runner/interrupt_cleanup.h"
#include "runner/temp_dir.h"
#include "shell_words.h"

namespace {

using harness::ExtraVariables;

// One call of the tool: its payload and the variables set on top of the
// suite's call.
struct ReplayCall {
  std::string_view payload;
  ExtraVariables extra;
};

// A test's steps: whether it writes the suite's record of the version into
// the home first, then its calls in order.
struct ReplayTest {
  std::string_view name;
  bool writes_record_first;
  std::vector<ReplayCall> calls;
};

// The seven tests' calls, in the order the runner lists them.
const std::vector<ReplayTest>& replay_tests() {
  static const std::vector<ReplayTest> tests = {
      {"first_install_emits_primer_and_writes_sentinel",
       false,
       {{R"({"session_id":"sess-perchless"})", {}}}},
      {"no_sentinel_first_install_does_not_require_perch",
       false,
       {{R"({"session_id":"sess-no-perch"})", {}}}},
      {"primer_body_contains_verbatim_blurb", false, {{R"({"session_id":"sess-verbatim"})", {}}}},
      {"second_invocation_does_not_re_prompt",
       false,
       {{R"({"session_id":"sess-twice"})", {}}, {R"({"session_id":"sess-twice"})", {}}}},
      {"sentinel_present_no_emit", true, {{R"({"session_id":"sess-already-primed"})", {}}}},
      {"subagent_invocation_skips_primer",
       false,
       {{R"({"session_id":"sess-parent","agent_id":"sub-1"})", {}}}},
      {"vrim_echo_commune_guard_skips_emission",
       false,
       {{R"({"session_id":"sess-echo"})", {{"VRIM_ECHO_COMMUNE", "1"}}}}},
  };
  return tests;
}

void show_usage(std::ostream& out) {
  out << "usage: primer_replay TEST [--verdict-command=TEXT]\n"
         "Runs the vrim beside primer_replay as the acceptance test TEST does, in a plugin\n"
         "home that it keeps, and shows each call with a command that makes it again.\n"
         "TEXT is the command its closing words name for the test's verdict (default:\n"
         "the suite beside it). TEST is one of:\n";
  for (const ReplayTest& test : replay_tests()) out << "  " << test.name << "\n";
}

// A stream's bytes as they came, framed so that where they start and end
// shows, with the count; a missing last line end is said.
void show_stream(std::string_view name, const std::string& bytes, std::uint64_t total) {
  std::cout << name << " (" << total << " bytes" << (total > bytes.size() ? ", the first kept" : "")
            << "):";
  if (bytes.empty()) {
    std::cout << " nothing\n";
    return;
  }
  std::cout << "\n" << bytes;
  if (bytes.back() != '\n') std::cout << "\n(no line end after the last line)\n";
}

std::string reading_text(const std::optional<std::string>& bytes) {
  if (!bytes) return "none";
  return harness::SentinelText(harness::decode_utf8_lossy(*bytes)).debug();
}

// Writes `content` to the file `path` of the kept folder, or throws.
void write_kept_file(const std::filesystem::path& path, std::string_view content) {
  if (const std::optional<harness::sys::SystemError> error =
          harness::sys::write_file(path, content)) {
    throw std::runtime_error("writing " + path.string() + ": " + error->text);
  }
}

// The file names of the kept folder.
constexpr std::string_view HOME_FOLDER = "home";
std::string payload_file_name(int call) { return "payload-" + std::to_string(call) + ".json"; }

#ifdef _WIN32
std::string shell_word(const std::string& word) { return kit::cmd_word(word); }
// A batch file's text for a value: % is written %%.
std::string batch_text(const std::string& text) {
  std::string escaped;
  for (const char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}
#else
std::string shell_word(const std::string& word) { return kit::posix_shell_word(word); }
#endif

// The environment a call ends up with: per name the last change, in the
// order of the names' first changes.
std::vector<std::pair<std::string, std::optional<std::string>>> final_changes(
    const runner::EnvChanges& changes) {
  std::vector<std::pair<std::string, std::optional<std::string>>> result;
  for (const auto& [name, value] : changes.changes()) {
    const auto same = std::find_if(result.begin(), result.end(), [&name = name](const auto& entry) {
      return entry.first == name;
    });
    if (same == result.end()) {
      result.emplace_back(name, value);
    } else {
      same->second = value;
    }
  }
  return result;
}

// A command that makes `request` again by hand, its payload read from
// `payload`: on POSIX one line for sh; on Windows the path of a batch file
// written beside the payload, which holds the call.
std::string rerun_command(const runner::ChildRequest& request, const std::filesystem::path& payload,
                          int call) {
  const auto changes = final_changes(request.environment);
#ifdef _WIN32
  const std::filesystem::path script =
      payload.parent_path() / ("call-" + std::to_string(call) + ".cmd");
  std::string text = "@echo off\r\nsetlocal\r\n";
  for (const auto& [name, value] : changes) {
    text += "set \"" + name + "=" + batch_text(value.value_or("")) + "\"\r\n";
  }
  text += "\"" + batch_text(request.program.string()) + "\"";
  for (const std::string& argument : request.arguments) text += " " + shell_word(argument);
  text += " < \"" + batch_text(payload.string()) + "\"\r\n";
  write_kept_file(script, text);
  return shell_word(script.string());
#else
  (void)call;
  std::string command = "env";
  for (const auto& [name, value] : changes) {
    if (!value) command += " -u " + shell_word(name);
  }
  for (const auto& [name, value] : changes) {
    if (value) command += " " + shell_word(name + "=" + *value);
  }
  command += " " + shell_word(request.program.string());
  for (const std::string& argument : request.arguments) command += " " + shell_word(argument);
  return command + " < " + shell_word(payload.string());
#endif
}

// The command that gives the test's verdict, as the closing advice names
// it: the suite beside the replay, unless the caller names another
// (primer-suite names itself and the tool's command).
std::string verdict_command(const ReplayTest& test, const std::optional<std::string>& named) {
  if (named) return *named;
#ifdef _WIN32
  return "primer_first_run.exe --gtest_filter=*." + std::string(test.name);
#else
  return "primer_first_run --gtest_filter=" + shell_word("*." + std::string(test.name));
#endif
}

int replay(const ReplayTest& test, const std::optional<std::string>& verdict) {
  const std::filesystem::path tool = harness::vrim_executable();
  if (const std::optional<std::string> why = harness::sys::not_a_regular_file(tool)) {
    std::cerr << "primer_replay: vrim binary must be built: " << tool.string() << ": " << *why
              << "\n";
    return 1;
  }
  // One folder holds the plugin home and each call's payload.
  runner::TempDir folder("primer-replay-");
  folder.keep();
  const std::filesystem::path home = folder.path() / HOME_FOLDER;
  if (const std::optional<harness::sys::SystemError> error =
          harness::sys::make_private_directory(home)) {
    throw std::runtime_error("making " + home.string() + ": " + error->text);
  }
  std::cout << "primer_replay: " << test.name << "\n"
            << "tool: " << tool.string() << "\n"
            << "plugin home: " << home.string() << "\n";
  if (test.writes_record_first) {
    harness::write_sentinel_file(home, harness::OVERRIDE_VERSION);
    std::cout << "\nstep: the test writes " << harness::SENTINEL_FILE_NAME
              << " into the home: " << reading_text(harness::read_sentinel_bytes(home)) << "\n";
  }
  if (test.name == "no_sentinel_first_install_does_not_require_perch") {
    std::cout << "\nstep: the test checks that the home holds no vrimery entry (it holds none)\n";
  }
  int number = 0;
  for (const ReplayCall& call : test.calls) {
    ++number;
    runner::ChildRequest request = harness::hook_call(tool, home, call.payload, call.extra);
    const std::filesystem::path payload = folder.path() / payload_file_name(number);
    write_kept_file(payload, call.payload);
    std::cout << "\n=== call " << number << " of " << test.calls.size() << "\n"
              << "command line: " << shell_word(request.program.string());
    for (const std::string& argument : request.arguments) std::cout << " " << shell_word(argument);
    std::cout << "\nenvironment: this one, with\n";
    for (const auto& [name, value] : request.environment.changes()) {
      if (value) {
        std::cout << "  " << name << "=" << *value << "\n";
      } else {
        std::cout << "  " << name << " removed\n";
      }
    }
    std::cout << "payload (" << call.payload.size()
              << " bytes, then end of input): " << call.payload << "\n"
              << "payload file: " << payload.string() << "\n"
              << "rerun by hand: " << rerun_command(request, payload, number) << "\n"
              << "sentinel before: " << reading_text(harness::read_sentinel_bytes(home)) << "\n"
              << std::flush;
    // The sentinel as the call left it, read when the tool had exited and
    // its streams had ended, as the suite reads it; what a process it left
    // does afterwards is shown apart.
    std::optional<std::optional<std::string>> at_exit;
    request.on_exited = [&] { at_exit = harness::read_sentinel_bytes(home); };
    runner::ChildResult result;
    try {
      result = runner::run_child(request);
    } catch (const std::exception& error) {
      std::cout << "the call could not be started: " << error.what() << "\n";
      continue;
    }
    switch (result.ending) {
      case runner::ChildEnding::EXITED:
        std::cout << "ended: " << result.status.debug() << "\n";
        break;
      case runner::ChildEnding::TIMED_OUT:
        std::cout << "ended: still running after the suite's limit of "
                  << request.time_limit.count() << " ms, and killed\n";
        break;
      case runner::ChildEnding::LEFT_RUNNING:
        std::cout << "ended: " << result.status.debug()
                  << ", but a process it left kept an output stream open past the limit of "
                  << request.time_limit.count() << " ms, and was killed\n";
        break;
    }
    show_stream("standard output", result.stdout_bytes, result.stdout_total);
    show_stream("standard error", result.stderr_bytes, result.stderr_total);
    const std::optional<std::string> now = harness::read_sentinel_bytes(home);
    if (!at_exit) {
      std::cout << "sentinel after: " << reading_text(now) << "\n";
    } else {
      std::cout << "sentinel after: " << reading_text(*at_exit) << "\n";
      if (now != *at_exit) {
        std::cout << "sentinel once the processes it left had ended: " << reading_text(now)
                  << " (a process the tool left changed it after the tool exited; the suite "
                     "fails such a call)\n";
      }
    }
    std::cout << std::flush;
  }
  std::cout << "\nThe plugin home and the payloads are kept in " << folder.path().string()
            << "\nA rerun finds the home as the calls above left it; empty " << home.string()
            << " first to rerun a call on a fresh home."
#ifdef _WIN32
            << "\nRemove them with: rmdir /s /q " << shell_word(folder.path().string())
#else
            << "\nRemove them with: rm -rf " << shell_word(folder.path().string())
#endif
            << "\nRun " << verdict_command(test, verdict) << " for the test's verdict.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    show_usage(std::cout);
    return 0;
  }
  // TEST, and optionally --verdict-command=TEXT: how the closing advice
  // names the command that gives the test's verdict.
  constexpr std::string_view VERDICT = "--verdict-command=";
  std::optional<std::string> verdict;
  if (argc == 3 && std::string_view(argv[2]).starts_with(VERDICT)) {
    verdict = std::string(std::string_view(argv[2]).substr(VERDICT.size()));
  } else if (argc != 2) {
    show_usage(std::cerr);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto& tests = replay_tests();
  const auto test =
      std::find_if(tests.begin(), tests.end(), [&](const ReplayTest& t) { return t.name == name; });
  if (test == tests.end()) {
    std::cerr << "primer_replay: no test is named \"" << name << "\"\n";
    show_usage(std::cerr);
    return 2;
  }
  // A replay stopped by Ctrl-C kills the tool it runs; the home stays.
  runner::clean_up_on_termination_signals();
  try {
    return replay(*test, verdict);
  } catch (const harness::CheckFailure& failure) {
    std::cerr << "primer_replay: " << failure.message << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "primer_replay: " << error.what() << "\n";
    return 1;
  }
}
