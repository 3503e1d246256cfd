// Acceptance suite for the first-run primer of `vrim hook-check`.
//
// Seven tests, each in a fresh temporary plugin home, run the tool as a
// child process and check its exit status, its standard output and the
// sentinel file it leaves behind. The constant table SUITE_TESTS hands them
// to GoogleTest, which supplies filtering, listing, shuffling, repetition and
// reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/checks.h"
#include "harness/env_guard.h"
#include "harness/envelope_reader.h"
#include "harness/hook_invocation.h"
#include "harness/primer_checks.h"
#include "harness/runner_arguments.h"
#include "harness/sentinel_file.h"
#include "harness/temp_home.h"
#include "harness/text.h"
#include "runner/interrupt_cleanup.h"

namespace {

using harness::CapturedOutput;
using harness::cut_for_message;
using harness::cut_stream_for_message;
using harness::decode_utf8_lossy;
using harness::EnvGuard;
using harness::extract_additional_context;
using harness::OVERRIDE_VERSION;
using harness::read_sentinel_file;
using harness::run_hook_check;
using harness::SentinelText;
using harness::shows_text;
using harness::TempHome;
using harness::write_sentinel_file;

using harness::BLURB_PIECES;
using harness::COMMAND_LITERALS;
using harness::NamedPiece;
using harness::PRIMER_TAG;
using harness::PrimerPiece;
using harness::SourcePosition;
using harness::WRAPPER_CHECKS;

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// The primer holds the pieces it must and none it must not, of `pieces`;
// each check is reported at `where`, the calling test's line.
template <std::size_t N>
void check_pieces(const std::string& primer, const std::array<PrimerPiece, N>& pieces,
                  bool first_install, SourcePosition where = SourcePosition::here()) {
  for (const PrimerPiece& piece : pieces) {
    if (first_install && !piece.first_install) continue;
    SUITE_CHECK_AT(where, contains(primer, piece.text) == piece.required,
                   std::string(piece.message) + "; got: " + cut_for_message(primer));
  }
}

// The sentinel can be read (else the test ends with `absent`) and holds the
// version handed to the tool.
void check_records_version(const TempHome& tmp, std::string_view absent,
                           SourcePosition where = SourcePosition::here()) {
  const auto sentinel = read_sentinel_file(tmp.path());
  SUITE_CHECK_AT(where, sentinel.has_value(), std::string(absent));
  SUITE_CHECK_AT(where, contains(*sentinel, OVERRIDE_VERSION),
                 "sentinel must contain override version; got: " + sentinel.for_message());
}

// Defines a test body and records the line it starts on, for the table.
#define SUITE_TEST(name)                \
  constexpr int name##_LINE = __LINE__; \
  void name()

SUITE_TEST(first_install_emits_primer_and_writes_sentinel) {
  const auto lock = harness::lock_env();
  const TempHome tmp;
  const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);

  SUITE_CHECK(read_sentinel_file(tmp.path()).is_none(), "precondition: sentinel must be absent");
  const CapturedOutput out = run_hook_check(tmp.path(), R"({"session_id":"sess-perchless"})", {});
  const std::string stdout_text = decode_utf8_lossy(out.stdout_bytes);
  // Shown in messages only, with a note of all it held past what is shown.
  const std::string stderr_text = cut_stream_for_message(out.stderr_bytes, out.stderr_total);
  SUITE_CHECK(out.status.success(), "exit non-zero: " + out.status.debug() + " stderr=" +
                                        stderr_text + " stdout=" + cut_for_message(stdout_text));

  const auto context = extract_additional_context(stdout_text);
  SUITE_CHECK(context.has_value(), "expected PreToolUse additionalContext envelope; stdout=" +
                                       cut_for_message(stdout_text) + " stderr=" + stderr_text);
  check_pieces(*context, WRAPPER_CHECKS, true);
  check_records_version(tmp, "sentinel must be written at emit time (RHW-03 / T-rhw-05)");
}

SUITE_TEST(no_sentinel_first_install_does_not_require_perch) {
  const auto lock = harness::lock_env();
  const TempHome tmp;
  const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);

  const std::filesystem::path perch = tmp.path() / "vrimery";
  std::error_code ignored;
  SUITE_CHECK(!std::filesystem::exists(std::filesystem::symlink_status(perch, ignored)),
              "precondition: vrimery/ must not exist (true perch-less first-install)");
  SUITE_ASSERT(read_sentinel_file(tmp.path()).is_none());

  const CapturedOutput out = run_hook_check(tmp.path(), R"({"session_id":"sess-no-perch"})", {});
  SUITE_CHECK(out.status.success(), "exit non-zero: " + out.status.debug());
  const std::string stdout_text = decode_utf8_lossy(out.stdout_bytes);
  const auto context = extract_additional_context(stdout_text);
  SUITE_CHECK(context.has_value(), "perch-less first install MUST still emit the primer; stdout=" +
                                       cut_for_message(stdout_text));
  check_pieces(*context, WRAPPER_CHECKS, false);
  check_records_version(tmp, "sentinel must be written on perch-less first install");
}

SUITE_TEST(primer_body_contains_verbatim_blurb) {
  const auto lock = harness::lock_env();
  const TempHome tmp;
  const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);

  const CapturedOutput out = run_hook_check(tmp.path(), R"({"session_id":"sess-verbatim"})", {});
  SUITE_CHECK(out.status.success(), "exit non-zero: " + out.status.debug());
  const std::string stdout_text = decode_utf8_lossy(out.stdout_bytes);
  const auto context = extract_additional_context(stdout_text);
  SUITE_CHECK(context.has_value(),
              "expected PreToolUse envelope; stdout=" + cut_for_message(stdout_text));
  const std::string& primer = *context;
  for (const std::string_view literal : COMMAND_LITERALS) {
    SUITE_CHECK(contains(primer, literal), "additionalContext must contain literal `" +
                                               std::string(literal) +
                                               "`; got: " + cut_for_message(primer));
  }
  for (const NamedPiece& piece : BLURB_PIECES) {
    SUITE_CHECK(contains(primer, piece.text), "additionalContext must contain " +
                                                  std::string(piece.name) +
                                                  "; got: " + cut_for_message(primer));
  }
}

SUITE_TEST(second_invocation_does_not_re_prompt) {
  const auto lock = harness::lock_env();
  const TempHome tmp;
  const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);
  constexpr std::string_view payload = R"({"session_id":"sess-twice"})";

  const CapturedOutput out1 = run_hook_check(tmp.path(), payload, {});
  SUITE_ASSERT(out1.status.success());
  const std::string stdout1 = decode_utf8_lossy(out1.stdout_bytes);
  SUITE_CHECK(shows_text(stdout1, PRIMER_TAG),
              "first invocation must emit primer; got: " + cut_for_message(stdout1));

  const CapturedOutput out2 = run_hook_check(tmp.path(), payload, {});
  SUITE_ASSERT(out2.status.success());
  const std::string stdout2 = decode_utf8_lossy(out2.stdout_bytes);
  SUITE_CHECK(!shows_text(stdout2, PRIMER_TAG),
              "second invocation must NOT re-prompt; got: " + cut_for_message(stdout2));

  check_records_version(tmp, "sentinel must exist after first emit");
}

SUITE_TEST(sentinel_present_no_emit) {
  const auto lock = harness::lock_env();
  const TempHome tmp;
  const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);

  write_sentinel_file(tmp.path(), OVERRIDE_VERSION);
  const SentinelText before = SUITE_TAKE(read_sentinel_file(tmp.path()));
  const CapturedOutput out =
      run_hook_check(tmp.path(), R"({"session_id":"sess-already-primed"})", {});
  SUITE_CHECK(out.status.success(), "exit non-zero: " + out.status.debug());
  const std::string stdout_text = decode_utf8_lossy(out.stdout_bytes);
  SUITE_CHECK(!shows_text(stdout_text, PRIMER_TAG),
              "already-primed run must NOT emit primer; got: " + cut_for_message(stdout_text));
  const SentinelText after = SUITE_TAKE(read_sentinel_file(tmp.path()));
  SUITE_ASSERT_EQ(before, after, "sentinel must be unchanged");
}

// The body shared by the two tests of calls that must stay silent: neither
// a primer on standard output nor a sentinel in the home. Its checks are
// reported at `where`, the calling test's own line.
void check_silent_call(std::string_view payload, const harness::ExtraVariables& extra,
                       std::string_view primer_message, std::string_view sentinel_message,
                       harness::SourcePosition where = harness::SourcePosition::here()) {
  const auto lock = harness::lock_env();
  const TempHome tmp(where);
  const EnvGuard guard(tmp.path(), tmp.path(), OVERRIDE_VERSION);

  SUITE_ASSERT_AT(where, read_sentinel_file(tmp.path()).is_none());
  const CapturedOutput out = run_hook_check(tmp.path(), payload, extra, where);
  SUITE_CHECK_AT(where, out.status.success(), "exit non-zero: " + out.status.debug());
  const std::string stdout_text = decode_utf8_lossy(out.stdout_bytes);
  SUITE_CHECK_AT(where, !shows_text(stdout_text, PRIMER_TAG),
                 std::string(primer_message) + "; got: " + cut_for_message(stdout_text));
  SUITE_CHECK_AT(
      where, read_sentinel_file(tmp.path()).is_none(),
      std::string(sentinel_message) + "; sentinel: " + read_sentinel_file(tmp.path()).debug());
}

SUITE_TEST(subagent_invocation_skips_primer) {
  check_silent_call(R"({"session_id":"sess-parent","agent_id":"sub-1"})", {},
                    "subagent must NOT see primer (RHW-06)",
                    "subagent path must skip sentinel write");
}

SUITE_TEST(vrim_echo_commune_guard_skips_emission) {
  check_silent_call(R"({"session_id":"sess-echo"})", {{"VRIM_ECHO_COMMUNE", "1"}},
                    "VRIM_ECHO_COMMUNE subprocess must NOT see primer",
                    "guard must skip sentinel write (RHW-05)");
}

// One entry of the suite's table: a named, argument-less test function and
// where it is defined.
struct SuiteTest {
  const char* name;
  void (*function)();
  const char* file;
  int line;
};

#define SUITE_ENTRY(name) \
  SuiteTest { #name, &name, __FILE__, name##_LINE }

// In ascending byte order of name, the order in which the runner gets them.
constexpr std::array<SuiteTest, 7> SUITE_TESTS = {
    SUITE_ENTRY(first_install_emits_primer_and_writes_sentinel),
    SUITE_ENTRY(no_sentinel_first_install_does_not_require_perch),
    SUITE_ENTRY(primer_body_contains_verbatim_blurb),
    SUITE_ENTRY(second_invocation_does_not_re_prompt),
    SUITE_ENTRY(sentinel_present_no_emit),
    SUITE_ENTRY(subagent_invocation_skips_primer),
    SUITE_ENTRY(vrim_echo_commune_guard_skips_emission),
};

// The wrapper the runner calls: runs the body and, when a check ended it,
// reports that check's message at its place in the source. By then the
// body's values have been released.
class SuiteTestWrapper : public testing::Test {
 public:
  explicit SuiteTestWrapper(void (*function)()) : function_(function) {}
  void TestBody() override {
    try {
      function_();
    } catch (const harness::CheckFailure& failure) {
      ADD_FAILURE_AT(failure.file, failure.line) << failure.message;
    }
  }

 private:
  void (*function_)();
};

}  // namespace

int main(int argc, char** argv) {
  // The runner meets a flag it cannot read by printing its help and
  // running nothing, and the process would end with status 0: a mistyped
  // flag must fail the run instead, before any test runs.
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  if (const std::optional<std::string> error = harness::invalid_runner_arguments(arguments)) {
    std::cerr << "primer_first_run: " << *error << "; no test was run\n";
    return 2;
  }
  // A suite stopped by a signal another process may send (Ctrl-C, a
  // hang-up, a kill) kills the tool it runs and removes the temporary home
  // before it ends by that signal. First, while this process has one thread.
  runner::clean_up_on_termination_signals();
  // Registered before the runner reads its flags, as tests defined with
  // TEST() are: the runner notes the working directory at the first
  // registration, and a report named without a path (--gtest_output=xml:)
  // goes there.
  for (const SuiteTest& test : SUITE_TESTS) {
    testing::RegisterTest(
        "primer_first_run", test.name, nullptr, nullptr, test.file, test.line,
        [function = test.function]() -> testing::Test* { return new SuiteTestWrapper(function); });
  }
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Every selected test passed, so the status is 0; but when the filter
  // selected none, or the run was repeated zero times (--gtest_repeat=0 or
  // GTEST_REPEAT=0), nothing was checked, and that is said.
  const bool none_ran =
      testing::UnitTest::GetInstance()->test_to_run_count() == 0 || GTEST_FLAG_GET(repeat) == 0;
  if (none_ran && !harness::runs_no_test_by_design(arguments)) {
    std::cerr << "primer_first_run: no test was selected; nothing was checked\n";
  }
  return status;
}
