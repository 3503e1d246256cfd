// primer_replay TEST: runs the vrim beside it as the acceptance test TEST
// does (the same steps in the same order, the same environment changes, the
// same payload bytes) in a plugin home that it keeps, and shows everything
// for each call: the command line, the environment given, the payload, the
// sentinel before and after, the exit status and both output streams.
// It judges nothing; the suite does.

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/checks.h"
#include "harness/hook_invocation.h"
#include "harness/sentinel_file.h"
#include "harness/suite_config.h"
#include "harness/system.h"
#include "support/child_runner.h"
#include "support/interrupt_cleanup.h"
#include "support/temp_dir.h"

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
  out << "usage: primer_replay TEST\n"
         "Runs the vrim beside primer_replay as the acceptance test TEST does, in a plugin\n"
         "home that it keeps, and shows each call. TEST is one of:\n";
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

std::string sentinel_reading(const std::filesystem::path& home) {
  const harness::SentinelText reading = harness::read_sentinel_file(home);
  if (!reading.has_value()) return "none";
  return reading.debug();
}

std::string quoted_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"'\\$`") == std::string::npos) {
    return argument;
  }
  std::string quoted = "'";
  for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int replay(const ReplayTest& test) {
  const std::filesystem::path tool = harness::vrim_executable();
  if (const std::optional<std::string> why = harness::sys::not_a_regular_file(tool)) {
    std::cerr << "primer_replay: vrim binary must be built: " << tool.string() << ": " << *why
              << "\n";
    return 1;
  }
  support::TempDir home("primer-replay-");
  home.keep();
  std::cout << "primer_replay: " << test.name << "\n"
            << "tool: " << tool.string() << "\n"
            << "plugin home: " << home.path().string() << "\n";
  if (test.writes_record_first) {
    harness::write_sentinel_file(home.path(), harness::OVERRIDE_VERSION);
    std::cout << "\nstep: the test writes " << harness::SENTINEL_FILE_NAME
              << " into the home: " << sentinel_reading(home.path()) << "\n";
  }
  if (test.name == "no_sentinel_first_install_does_not_require_perch") {
    std::cout << "\nstep: the test checks that the home holds no vrimery entry (it holds none)\n";
  }
  int number = 0;
  for (const ReplayCall& call : test.calls) {
    support::ChildRequest request = harness::hook_call(tool, home.path(), call.payload, call.extra);
    std::cout << "\n=== call " << ++number << " of " << test.calls.size() << "\n"
              << "command line: " << quoted_argument(request.program.string());
    for (const std::string& argument : request.arguments) {
      std::cout << " " << quoted_argument(argument);
    }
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
              << "sentinel before: " << sentinel_reading(home.path()) << "\n"
              << std::flush;
    support::ChildResult result;
    try {
      result = support::run_child(request);
    } catch (const std::exception& error) {
      std::cout << "the call could not be started: " << error.what() << "\n";
      continue;
    }
    switch (result.ending) {
      case support::ChildEnding::EXITED:
        std::cout << "ended: " << result.status.debug() << "\n";
        break;
      case support::ChildEnding::TIMED_OUT:
        std::cout << "ended: still running after the suite's limit of "
                  << request.time_limit.count() << " ms, and killed\n";
        break;
      case support::ChildEnding::LEFT_RUNNING:
        std::cout << "ended: " << result.status.debug()
                  << ", but a process it left kept an output stream open past the limit of "
                  << request.time_limit.count() << " ms, and was killed\n";
        break;
    }
    show_stream("standard output", result.stdout_bytes, result.stdout_total);
    show_stream("standard error", result.stderr_bytes, result.stderr_total);
    std::cout << "sentinel after: " << sentinel_reading(home.path()) << "\n" << std::flush;
  }
  std::cout << "\nThe plugin home is kept: " << home.path().string()
            << "\nRun primer_first_run --gtest_filter='*." << test.name
            << "' for the test's verdict.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    show_usage(std::cout);
    return 0;
  }
  if (argc != 2) {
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
  support::clean_up_on_termination_signals();
  try {
    return replay(*test);
  } catch (const harness::CheckFailure& failure) {
    std::cerr << "primer_replay: " << failure.message << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "primer_replay: " << error.what() << "\n";
    return 1;
  }
}
