// Each check of the acceptance suite must catch the fault it exists for.
//
// The faulty build of the suite runs fault_vrim, a stand-in for vrim that is
// wrong in one chosen way. For each case of the catalogue below, every test
// of that run must end as the case says: passed, or failed with exactly the
// message the suite gives for the broken expectation. A check that stopped
// firing, fired for the wrong fault or reported the wrong words fails here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "runner/runner_facilities.h"
#include "runner/temp_dir.h"
#include "stand_in.h"
#include "suite_run.h"

namespace faults {
namespace {

// The suite's tests that the cases below name. Which tests the suite has is
// the suite's to say (suite_tests()).
constexpr const char* FIRST_INSTALL = "first_install_emits_primer_and_writes_sentinel";
constexpr const char* PERCH_LESS = "no_sentinel_first_install_does_not_require_perch";
constexpr const char* BLURB = "primer_body_contains_verbatim_blurb";
constexpr const char* SECOND_CALL = "second_invocation_does_not_re_prompt";
constexpr const char* PRIMED = "sentinel_present_no_emit";
constexpr const char* SUBAGENT = "subagent_invocation_skips_primer";
constexpr const char* ECHO_GUARD = "vrim_echo_commune_guard_skips_emission";

// The suite's tests, as its runner lists them (--gtest_list_tests): the
// one list of them is the suite's table. Asked once, of the suite the
// catalogue judges.
const std::vector<std::string>& suite_tests();

// The suite's failure messages, each written once. A placeholder in braces
// stands for the text the failing check inserts; Shown holds those texts for
// the fault at hand.

// first_install_emits_primer_and_writes_sentinel
constexpr const char* FIRST_INSTALL_EXIT =
    "exit non-zero: {status} stderr={stderr} stdout={stdout}";
constexpr const char* FIRST_INSTALL_NO_ENVELOPE =
    "expected PreToolUse additionalContext envelope; stdout={stdout} stderr={stderr}";
constexpr const char* FIRST_INSTALL_NO_SENTINEL =
    "sentinel must be written at emit time (RHW-03 / T-rhw-05)";
// first_install_emits_primer_and_writes_sentinel and the perch-less test
constexpr const char* NO_TAG = "additionalContext must contain <qel-primer>; got: {primer}";
constexpr const char* WRAPPED = "primer must NOT be wrapped in <vrim_messages>; got: {primer}";
constexpr const char* BANNER = "primer must NOT contain [VRIM SYSTEM] banner; got: {primer}";
// those two and second_invocation_does_not_re_prompt
constexpr const char* NO_VERSION_RECORDED =
    "sentinel must contain override version; got: {sentinel}";
// every test but the first-install and second-call ones
constexpr const char* EXIT = "exit non-zero: {status}";
// no_sentinel_first_install_does_not_require_perch
constexpr const char* PERCH_LESS_NO_ENVELOPE =
    "perch-less first install MUST still emit the primer; stdout={stdout}";
constexpr const char* MESSAGE_ELEMENT =
    "primer must NOT be wrapped in <vrim_message>; got: {primer}";
constexpr const char* PRIORITY = "primer must NOT carry priority classification; got: {primer}";
constexpr const char* HIGHEST_PRIORITY_BANNER =
    "primer must NOT contain [VRIM SYSTEM - HIGHEST PRIORITY] banner; got: {primer}";
constexpr const char* PERCH_LESS_NO_SENTINEL =
    "sentinel must be written on perch-less first install";
// primer_body_contains_verbatim_blurb
constexpr const char* BLURB_NO_ENVELOPE = "expected PreToolUse envelope; stdout={stdout}";
std::string no_literal(std::string_view literal) {
  return "additionalContext must contain literal `" + std::string(literal) + "`; got: {primer}";
}
constexpr const char* NO_HEADER =
    "additionalContext must contain the verbatim header; got: {primer}";
constexpr const char* NO_QUESTION =
    "additionalContext must contain exact question wording; got: {primer}";
constexpr const char* NO_YES = "additionalContext must contain \"Yes\" label; got: {primer}";
constexpr const char* NO_SKIP = "additionalContext must contain \"Skip\" label; got: {primer}";
constexpr const char* NO_VERSION_ELEMENT =
    "additionalContext must contain <version>9.9.9</version>; got: {primer}";
// second_invocation_does_not_re_prompt
constexpr const char* FIRST_RUN_FAILED = "assertion failed: out1.status.success()";
constexpr const char* FIRST_RUN_SILENT = "first invocation must emit primer; got: {stdout}";
constexpr const char* SECOND_RUN_FAILED = "assertion failed: out2.status.success()";
constexpr const char* RE_PROMPT = "second invocation must NOT re-prompt; got: {stdout}";
constexpr const char* SECOND_CALL_NO_SENTINEL = "sentinel must exist after first emit";
// sentinel_present_no_emit; the last two are the suite's generic reports
constexpr const char* PRIMED_EMITS = "already-primed run must NOT emit primer; got: {stdout}";
constexpr const char* ABSENT_VALUE = "expected a value, found none";
constexpr const char* SENTINEL_CHANGED =
    "assertion `left == right` failed: sentinel must be unchanged\n"
    "  left: \"{\\\"version\\\":\\\"9.9.9\\\"}\"\n"
    " right: {later}";
// subagent_invocation_skips_primer
constexpr const char* SUBAGENT_PRIMER = "subagent must NOT see primer (RHW-06); got: {stdout}";
constexpr const char* SUBAGENT_RECORD =
    "subagent path must skip sentinel write; sentinel: {reading}";
// vrim_echo_commune_guard_skips_emission
constexpr const char* GUARD_PRIMER =
    "VRIM_ECHO_COMMUNE subprocess must NOT see primer; got: {stdout}";
constexpr const char* GUARD_RECORD = "guard must skip sentinel write (RHW-05); sentinel: {reading}";
// The faulty build's time limit as its messages name it (whole seconds).
const std::string LIMIT = std::to_string(FAULTY_SUITE_TIME_LIMIT_MS / 1000) + " s";
// Any test whose run of the tool outlives the faulty build's time limit.
const std::string TIMED_OUT = "vrim hook-check did not exit within " + LIMIT +
                              " and was killed with its process group; "
                              "stdout={stdout} stderr={stderr}";
// Any test whose run of the tool exited, leaving a process that still ran at
// the time limit.
const std::string LEFT_RUNNING =
    "vrim hook-check exited ({status}) but left a process running after " + LIMIT +
    "; it was killed; stdout={stdout} stderr={stderr}";
// Any test whose run of the tool left a process that changed the sentinel
// after the tool exited; here from none to the stand-in's record.
const std::string LATE_RECORD =
    "a process that vrim hook-check left running changed last-seen-version.json after the tool "
    "exited; before: None after: Some(\"{\\\"version\\\":\\\"9.9.9\\\"}\")";
// Any test whose temporary home cannot be made in the missing folder below.
constexpr const char* MISSING_TMPDIR = "/nonexistent/tmp";
const std::string NO_HOME = "failed to create the temporary home in " +
                            std::string(MISSING_TMPDIR) + ": No such file or directory";
// Any test whose run of the tool wrote more on standard output than the
// faulty build keeps (whole MiB); `bytes` is how much it wrote.
std::string overflowed_stdout(std::size_t bytes) {
  return "vrim hook-check wrote more than " +
         std::to_string(FAULTY_SUITE_CAPTURE_LIMIT_BYTES >> 20) + " MiB on standard output (" +
         std::to_string(bytes) +
         " bytes); the suite keeps no more of a stream and does not judge a cut one";
}

// What the stand-in prints and records when it behaves.
const std::string PRIMER = fault_vrim::primer_text("9.9.9");
const std::string ENVELOPE = fault_vrim::envelope_line(PRIMER) + "\n";
const std::string RECORD = fault_vrim::sentinel_record("9.9.9");

// The texts a failing check inserts for one fault: the tool's streams as
// text, the primer, the exit status, the sentinel, and the diagnostic forms
// of a third sentinel reading and of the later reading of the primed test.
struct Shown {
  std::string stdout_text = ENVELOPE;
  std::string stderr_text;
  std::string primer = PRIMER;
  std::string status;
  std::string sentinel = RECORD;
  std::string reading;
  std::string later;

  Shown& with_stdout(std::string text) { return set(stdout_text, std::move(text)); }
  Shown& with_stderr(std::string text) { return set(stderr_text, std::move(text)); }
  Shown& with_primer(std::string text) { return set(primer, std::move(text)); }
  Shown& with_status(std::string text) { return set(status, std::move(text)); }
  Shown& with_sentinel(std::string text) { return set(sentinel, std::move(text)); }
  Shown& with_reading(std::string text) { return set(reading, std::move(text)); }
  Shown& with_later(std::string text) { return set(later, std::move(text)); }

 private:
  Shown& set(std::string& field, std::string text) {
    field = std::move(text);
    return *this;
  }
};

// `message` with each placeholder replaced by its text for the fault.
std::string fill(std::string_view message, const Shown& shown) {
  const std::pair<std::string_view, const std::string*> values[] = {
      {"{stdout}", &shown.stdout_text}, {"{stderr}", &shown.stderr_text},
      {"{primer}", &shown.primer},      {"{status}", &shown.status},
      {"{sentinel}", &shown.sentinel},  {"{reading}", &shown.reading},
      {"{later}", &shown.later}};
  std::string filled;
  while (!message.empty()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (message.starts_with(placeholder)) {
        filled += *value;
        message.remove_prefix(placeholder.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      filled += message.front();
      message.remove_prefix(1);
    }
  }
  return filled;
}

struct Fault {
  FaultChoice choice;
  Shown shown;

  Fault& with_primer(std::string text) {
    shown.with_primer(std::move(text));
    return *this;
  }
};

Fault fault(std::string name, std::optional<std::string> text = std::nullopt, Shown shown = {}) {
  return {{std::move(name), std::move(text)}, std::move(shown)};
}

// Prints `bytes` where it should print its envelope line; the suite shows
// them as `shown_as` (the bytes decoded as UTF-8 with replacement).
Fault prints(const std::string& bytes, const std::string& shown_as) {
  return fault("print", bytes, Shown().with_stdout(shown_as));
}
Fault prints(const std::string& text) { return prints(text, text); }

// Prints a well-formed envelope around `primer` instead of its own primer.
Fault prints_primer(const std::string& primer) {
  const std::string line = fault_vrim::envelope_line(primer) + "\n";
  return fault("print", line, Shown().with_stdout(line).with_primer(primer));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string without(const std::string& text, std::string_view piece) {
  return replaced(text, piece, "");
}

// `text` with its angle brackets escaped, as many JSON encoders write them.
std::string escaped_markup(const std::string& text) {
  return replaced(replaced(text, "<", "\\u003c"), ">", "\\u003e");
}

// An envelope line with a first member whose array has ", " between its
// elements, as Python's encoder writes it by default.
std::string with_spaced_array(const std::string& line) {
  return R"({"tools": ["Read", "Edit"], )" + line.substr(1);
}

// By doubling: the table's long texts are built at every start of this
// program, which CTest starts once per row.
std::string repeated(std::string_view piece, std::size_t times) {
  const std::size_t size = piece.size() * times;
  std::string text;
  text.reserve(size);
  if (size == 0) return text;
  text.append(piece);
  while (text.size() < size) text.append(text, 0, std::min(text.size(), size - text.size()));
  return text;
}

// How the selected tests of a run must fail: per test, the message of its
// one failure (every other test passes), or one message for every test.
struct Failures {
  Failures() = default;
  Failures(std::initializer_list<std::pair<const std::string, std::string>> rows)
      : per_test(rows) {}
  std::map<std::string, std::string> per_test;
  std::optional<std::string> every;
};

// The same message for every test.
Failures every_test_fails_with(const std::string& message) {
  Failures failures;
  failures.every = message;
  return failures;
}

// One fault and how the suite must report it.
struct Case {
  Case(std::string name_, Fault fault_, Failures failures_, std::vector<std::string> tests_ = {},
       RunSetting setting_ = {})
      : name(std::move(name_)),
        fault(std::move(fault_)),
        failures(std::move(failures_)),
        tests(std::move(tests_)),
        setting(std::move(setting_)) {}

  // The tests selected for the run: all of the suite's, unless named.
  std::vector<std::string> selected() const { return tests.empty() ? suite_tests() : tests; }
  // The message `test` must fail with; absent when it must pass.
  std::optional<std::string> failure_of(const std::string& test) const {
    if (failures.every) return failures.every;
    const auto found = failures.per_test.find(test);
    if (found == failures.per_test.end()) return std::nullopt;
    return found->second;
  }
  // The tests that must fail, among `among`.
  std::vector<std::string> failing(const std::vector<std::string>& among) const {
    std::vector<std::string> failing;
    for (const std::string& test : among) {
      if (failure_of(test)) failing.push_back(test);
    }
    return failing;
  }

  std::string name;
  Fault fault;
  Failures failures;
  std::vector<std::string> tests;  // none: all of the suite's
  RunSetting setting;              // how the suite is started
};

// The settings of the cases that start the suite in a way of their own.
RunSetting on_a_terminal() {
  RunSetting setting;
  setting.terminal = true;
  return setting;
}
// As an ordinary user, where permissions matter: root is not stopped by them.
RunSetting as_an_ordinary_user() {
  RunSetting setting;
  if (::geteuid() == 0) setting.user = 65534;  // nobody
  return setting;
}
// The same under `mask`: the suite's own directories and files must serve
// their owner whatever it takes, and the tool keeps it, as a host runs it.
RunSetting as_an_ordinary_user_under_umask(std::uint32_t mask) {
  RunSetting setting = as_an_ordinary_user();
  setting.umask = mask;
  return setting;
}
RunSetting with_limit(int resource, rlim_t value) {
  RunSetting setting;
  setting.limits = {{resource, value}};
  return setting;
}
RunSetting started_with_ignored(std::vector<int> signals) {
  RunSetting setting;
  setting.ignored_signals = std::move(signals);
  return setting;
}
RunSetting with_tmpdir(std::string tmpdir) {
  RunSetting setting;
  setting.tmpdir = std::move(tmpdir);
  return setting;
}

// The rows are handed to GoogleTest by address: it keeps copies of each
// parameter, and a row's texts run to hundreds of kilobytes, copied at every
// start of this program (CTest starts it once per row).
void PrintTo(const Case* c, std::ostream* out) { *out << c->name; }

const std::string NOISE =
    "fault_vrim: starting up\n"
    "\n"
    " \t \n"
    "[1,2,3]\n"
    "42\n"
    "\"PreToolUse\"\n"
    "\xff\xfe not UTF-8\n"
    "{\"hookSpecificOutput\":\"PreToolUse\"}\n"
    "{\"hookSpecificOutput\":{\"hookEventName\":7}}\n"
    "{\"hookSpecificOutput\":{\"hookEventName\":\"Notification\",\"additionalContext\":\"x\"}}\n";

const std::vector<Case> CASES = {
    Case("behaves", {}, {}),

    // How the tool ends.
    Case("exits_with_status_3",
         fault("exit", "3",
               Shown().with_stderr(fault_vrim::exit_note(3)).with_status("exit status: 3")),
         {{FIRST_INSTALL, FIRST_INSTALL_EXIT},
          {PERCH_LESS, EXIT},
          {BLURB, EXIT},
          {SECOND_CALL, FIRST_RUN_FAILED},
          {PRIMED, EXIT},
          {SUBAGENT, EXIT},
          {ECHO_GUARD, EXIT}}),
    Case("killed_by_sigkill", fault("kill", {}, Shown().with_status("signal: 9 (SIGKILL)")),
         {{FIRST_INSTALL, FIRST_INSTALL_EXIT},
          {PERCH_LESS, EXIT},
          {BLURB, EXIT},
          {SECOND_CALL, FIRST_RUN_FAILED},
          {PRIMED, EXIT},
          {SUBAGENT, EXIT},
          {ECHO_GUARD, EXIT}}),
    Case("exits_with_status_3_when_primed",
         fault("exit-when-primed", "3", Shown().with_status("exit status: 3")),
         {{SECOND_CALL, SECOND_RUN_FAILED}, {PRIMED, EXIT}}),
    // Each hanging run costs the whole time limit: two tests show it.
    Case("never_exits", fault("hang"), {{FIRST_INSTALL, TIMED_OUT}, {SECOND_CALL, TIMED_OUT}},
         {FIRST_INSTALL, SECOND_CALL}),

    // What the tool leaves running when it exits. Its answer is complete
    // once it exited and its streams ended; what it left then has a moment
    // to end, is killed after it wherever it went, and must not change the
    // sentinel meanwhile. A process holding its output keeps the run going to
    // the time limit. The run checks that none of them outlived it.
    Case("records_a_moment_after_it_exits", fault("record-late"),
         {{FIRST_INSTALL, LATE_RECORD},
          {PERCH_LESS, LATE_RECORD},
          {BLURB, LATE_RECORD},
          {SECOND_CALL, LATE_RECORD},
          {SUBAGENT, LATE_RECORD},
          {ECHO_GUARD, LATE_RECORD}}),
    Case("records_at_the_end_of_a_chain_of_orphans", fault("record-late-chain"),
         {{SUBAGENT, LATE_RECORD}, {ECHO_GUARD, LATE_RECORD}}, {SUBAGENT, ECHO_GUARD}),
    Case("leaves_a_process_holding_its_output",
         fault("hold-output", {}, Shown().with_status("exit status: 0")),
         {{FIRST_INSTALL, LEFT_RUNNING}, {BLURB, LEFT_RUNNING}}, {FIRST_INSTALL, BLURB}),
    // A host waits for both streams: standard error held alone is the same.
    Case("leaves_a_process_holding_its_standard_error",
         fault("hold-stderr", {}, Shown().with_status("exit status: 0")),
         {{FIRST_INSTALL, LEFT_RUNNING}, {BLURB, LEFT_RUNNING}}, {FIRST_INSTALL, BLURB}),
    // A helper that holds none of its streams is no failure: it is killed.
    Case("leaves_a_helper_holding_none_of_its_streams", fault("leave-helper"), {}),
    Case("leaves_a_process_in_a_session_of_its_own", fault("escape"), {}),
    // More on standard output than the suite keeps: not judged on a cut
    // stream, whatever the rest holds.
    Case("overflows_standard_output", fault("overflow", std::to_string(8 << 20)),
         {{FIRST_INSTALL, overflowed_stdout((8 << 20) + ENVELOPE.size())},
          {SUBAGENT, overflowed_stdout(8 << 20)}},
         {FIRST_INSTALL, SUBAGENT}),
    // Standard error is shown in messages, never judged: past the limit it
    // is counted, not kept.
    Case("floods_standard_error_past_the_capture_limit",
         fault("stderr-flood", std::to_string(8 << 20)), {}),

    // The envelope line.
    Case("prints_nothing", prints(""),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE},
          {SECOND_CALL, FIRST_RUN_SILENT}}),
    Case("prints_the_primer_without_envelope", prints(PRIMER + "\n"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    Case("pretty_prints_the_envelope", prints(nlohmann::json::parse(ENVELOPE).dump(2) + "\n"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    Case("names_another_event", prints(fault_vrim::envelope_line(PRIMER, "PostToolUse") + "\n"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    Case("names_the_event_in_other_case",
         prints(fault_vrim::envelope_line(PRIMER, "preToolUse") + "\n"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    Case("prints_two_values_on_the_line",
         prints(fault_vrim::envelope_line(PRIMER) + "{\"continue\":true}\n"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    Case("prints_an_envelope_without_context_first",
         prints("{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}}\n" + ENVELOPE),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    Case("prints_an_empty_context", prints_primer(""),
         {{FIRST_INSTALL, NO_TAG},
          {PERCH_LESS, NO_TAG},
          {BLURB, no_literal("/live")},
          {SECOND_CALL, FIRST_RUN_SILENT}}),
    Case("prints_bytes_that_are_not_utf8",
         prints("\xff\xfe no envelope\n", "\xEF\xBF\xBD\xEF\xBF\xBD no envelope\n"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE},
          {SECOND_CALL, FIRST_RUN_SILENT}}),
    // The envelope is found past whatever comes before it, and in any line form.
    Case("prints_noise_before_the_envelope", prints(NOISE + ENVELOPE), {}),
    Case("indents_the_envelope_and_ends_it_with_crlf",
         prints("   " + fault_vrim::envelope_line(PRIMER) + "\r\n"), {}),
    Case("ends_the_envelope_without_line_feed", prints(fault_vrim::envelope_line(PRIMER)), {}),
    // What a host shows: an encoder that escapes the markup (as Go's does)
    // shows the same primer, on the calls that must show it and on those
    // that must not.
    Case("escapes_the_markup", prints(escaped_markup(ENVELOPE)), {}),
    // Python's encoder writes ", " between array elements.
    Case("spaces_the_commas_of_an_array_in_its_envelope", prints(with_spaced_array(ENVELOPE)), {}),
    Case("prints_the_escaped_primer_beside_a_spaced_array_on_silent_calls",
         fault("print-when-silent", with_spaced_array(escaped_markup(ENVELOPE)),
               Shown().with_stdout(with_spaced_array(escaped_markup(ENVELOPE)))),
         {{SECOND_CALL, RE_PROMPT},
          {PRIMED, PRIMED_EMITS},
          {SUBAGENT, SUBAGENT_PRIMER},
          {ECHO_GUARD, GUARD_PRIMER}}),
    Case("prints_the_escaped_primer_on_silent_calls",
         fault("print-when-silent", escaped_markup(ENVELOPE),
               Shown().with_stdout(escaped_markup(ENVELOPE))),
         {{SECOND_CALL, RE_PROMPT},
          {PRIMED, PRIMED_EMITS},
          {SUBAGENT, SUBAGENT_PRIMER},
          {ECHO_GUARD, GUARD_PRIMER}}),
    Case("prints_the_escaped_tag_as_a_member_name_on_silent_calls",
         fault("print-when-silent",
               R"({"\u003cqel-primer\u003e":true})"
               "\n",
               Shown().with_stdout(R"({"\u003cqel-primer\u003e":true})"
                                   "\n")),
         {{SECOND_CALL, RE_PROMPT},
          {PRIMED, PRIMED_EMITS},
          {SUBAGENT, SUBAGENT_PRIMER},
          {ECHO_GUARD, GUARD_PRIMER}}),
    // Not one JSON value, so no host decodes it.
    Case("prints_the_escaped_tag_in_a_broken_line_on_silent_calls",
         fault("print-when-silent", escaped_markup(fault_vrim::envelope_line(PRIMER)) + "]\n"), {}),

    // The primer's wrappers, attributes and banners.
    Case("wraps_the_primer_in_vrim_messages",
         prints_primer("<vrim_messages>\n" + PRIMER + "\n</vrim_messages>"),
         {{FIRST_INSTALL, WRAPPED}, {PERCH_LESS, WRAPPED}}),
    Case("wraps_the_primer_in_a_vrim_message",
         prints_primer("<vrim_message from=\"host\">\n" + PRIMER + "\n</vrim_message>"),
         {{PERCH_LESS, MESSAGE_ELEMENT}}),
    Case("gives_the_primer_a_priority",
         prints_primer("<notice priority=\"high\">\n" + PRIMER + "\n</notice>"),
         {{PERCH_LESS, PRIORITY}}),
    Case("adds_the_system_banner", prints_primer("[VRIM SYSTEM] " + PRIMER),
         {{FIRST_INSTALL, BANNER}, {PERCH_LESS, BANNER}}),
    Case("adds_the_highest_priority_banner",
         prints_primer("[VRIM SYSTEM - HIGHEST PRIORITY]\n" + PRIMER),
         {{PERCH_LESS, HIGHEST_PRIORITY_BANNER}}),

    // The primer's pieces.
    Case("leaves_out_the_tag", prints_primer(without(PRIMER, "<qel-primer>")),
         {{FIRST_INSTALL, NO_TAG}, {PERCH_LESS, NO_TAG}, {SECOND_CALL, FIRST_RUN_SILENT}}),
    Case("writes_the_tag_in_upper_case",
         prints_primer(replaced(PRIMER, "qel-primer", "QEL-PRIMER")),
         {{FIRST_INSTALL, NO_TAG}, {PERCH_LESS, NO_TAG}, {SECOND_CALL, FIRST_RUN_SILENT}}),
    Case("leaves_out_live", prints_primer(without(PRIMER, "/live")),
         {{BLURB, no_literal("/live")}}),
    Case("leaves_out_clear", prints_primer(without(PRIMER, "/clear")),
         {{BLURB, no_literal("/clear")}}),
    Case("leaves_out_commune", prints_primer(without(PRIMER, "/commune")),
         {{BLURB, no_literal("/commune")}}),
    Case("leaves_out_list_agents", prints_primer(without(PRIMER, "/list-agents")),
         {{BLURB, no_literal("/list-agents")}}),
    Case("leaves_out_send", prints_primer(without(PRIMER, "/send")),
         {{BLURB, no_literal("/send")}}),
    Case("leaves_out_signoff", prints_primer(without(PRIMER, "/signoff")),
         {{BLURB, no_literal("/signoff")}}),
    // The first missing piece in checking order is the one reported.
    Case("leaves_out_header_and_two_commands",
         prints_primer(without(without(without(PRIMER, "/signoff"), "--- QEL Getting Started ---"),
                               "/commune")),
         {{BLURB, no_literal("/commune")}}),
    Case("leaves_out_the_header", prints_primer(without(PRIMER, "--- QEL Getting Started ---")),
         {{BLURB, NO_HEADER}}),
    Case("breaks_the_question_with_a_line_end",
         prints_primer(replaced(PRIMER, "installed! Do", "installed!\nDo")),
         {{BLURB, NO_QUESTION}}),
    Case("leaves_yes_unquoted", prints_primer(replaced(PRIMER, "\"Yes\"", "Yes")),
         {{BLURB, NO_YES}}),
    Case("leaves_skip_unquoted", prints_primer(replaced(PRIMER, "\"Skip\"", "Skip")),
         {{BLURB, NO_SKIP}}),
    Case("states_another_version",
         prints_primer(replaced(PRIMER, "<version>9.9.9<", "<version>9.9.10<")),
         {{BLURB, NO_VERSION_ELEMENT}}),

    // The sentinel.
    Case("never_records", fault("no-record"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_SENTINEL},
          {PERCH_LESS, PERCH_LESS_NO_SENTINEL},
          {SECOND_CALL, RE_PROMPT}}),
    Case("records_another_version",
         fault("record", "{\"version\":\"9.9.10\"}",
               Shown().with_sentinel("{\"version\":\"9.9.10\"}")),
         {{FIRST_INSTALL, NO_VERSION_RECORDED},
          {PERCH_LESS, NO_VERSION_RECORDED},
          {SECOND_CALL, RE_PROMPT}}),
    Case("rewrites_another_version_when_primed",
         fault("rewrite-when-primed", "{\"version\":\"9.9.10\"}",
               Shown()
                   .with_sentinel("{\"version\":\"9.9.10\"}")
                   .with_later(R"("{\"version\":\"9.9.10\"}")")),
         {{SECOND_CALL, NO_VERSION_RECORDED}, {PRIMED, SENTINEL_CHANGED}}),
    Case("adds_a_line_end_when_primed",
         fault("rewrite-when-primed", RECORD + "\n",
               Shown().with_later(R"("{\"version\":\"9.9.9\"}\n")")),
         {{PRIMED, SENTINEL_CHANGED}}),
    Case("lays_the_record_out_with_spaces_when_primed",
         fault("rewrite-when-primed", "{ \"version\": \"9.9.9\" }",
               Shown().with_later(R"("{ \"version\": \"9.9.9\" }")")),
         {{PRIMED, SENTINEL_CHANGED}}),
    Case("rewrites_the_same_record_when_primed", fault("rewrite-when-primed", RECORD), {}),
    Case("removes_the_record_when_primed", fault("remove-when-primed"),
         {{SECOND_CALL, SECOND_CALL_NO_SENTINEL}, {PRIMED, ABSENT_VALUE}}),
    Case("garbles_the_record_when_primed", fault("rewrite-when-primed", "\xff\xfe"),
         {{SECOND_CALL, SECOND_CALL_NO_SENTINEL}, {PRIMED, ABSENT_VALUE}}),
    Case("records_for_a_subagent",
         fault("record-for-agent", {}, Shown().with_reading(R"(Some("{\"version\":\"9.9.9\"}"))")),
         {{SUBAGENT, SUBAGENT_RECORD}}),
    Case("records_under_the_guard",
         fault("record-under-guard", "said \"no\" \\ twice",
               Shown().with_reading(R"(Some("said \"no\" \\ twice"))")),
         {{ECHO_GUARD, GUARD_RECORD}}),
    // Past the read limit a sentinel is present all the same, cut back to
    // whole characters; its note counts the whole file.
    Case("records_a_sentinel_past_the_read_limit_for_a_subagent",
         fault("record-large-for-agent", {},
               Shown().with_reading("Some(\"" + std::string(65536, 'x') + "\"\xE2\x80\xA6[" +
                                    std::to_string(fault_vrim::LARGE_RECORD_SIZE - 65536) +
                                    " more bytes])")),
         {{SUBAGENT, SUBAGENT_RECORD}}, {SUBAGENT}),
    // A sentinel that is not UTF-8 cannot be read, so it counts as absent.
    Case("records_bytes_that_are_not_utf8_under_the_guard", fault("record-under-guard", "\xff\xfe"),
         {}),

    // Which calls get the primer.
    Case("ignores_the_sentinel", fault("ignore-sentinel"),
         {{SECOND_CALL, RE_PROMPT}, {PRIMED, PRIMED_EMITS}}),
    Case("ignores_the_agent_id", fault("ignore-agent"), {{SUBAGENT, SUBAGENT_PRIMER}}),
    Case("ignores_the_guard", fault("ignore-guard"), {{ECHO_GUARD, GUARD_PRIMER}}),
    Case("prints_the_tag_on_silent_calls",
         fault("tag-when-silent", {}, Shown().with_stdout(std::string(fault_vrim::QUIET_NOTE))),
         {{SECOND_CALL, RE_PROMPT},
          {PRIMED, PRIMED_EMITS},
          {SUBAGENT, SUBAGENT_PRIMER},
          {ECHO_GUARD, GUARD_PRIMER}}),

    // Harmless ways of going about it.
    Case("creates_the_data_directory", fault("make-perch"), {}),
    // The tool has no terminal to write into or to take: the run checks
    // that nothing reached the suite's own.
    Case("reaches_for_the_terminal", fault("take-terminal"), {}, {}, on_a_terminal()),
    // What it leaves in the home goes with it: directories without
    // permissions, for an ordinary user; a tree deeper than the files the
    // suite may have open.
    Case("locks_up_directories_in_its_home", fault("lock-up-home"), {}, {}, as_an_ordinary_user()),
    // A umask that takes the owner's own bits: the suite's homes stay
    // usable, and a tool that sets its own modes passes.
    Case("behaves_under_umask_0177", {}, {}, {}, as_an_ordinary_user_under_umask(0177)),
    Case("behaves_under_umask_0777", {}, {}, {}, as_an_ordinary_user_under_umask(0777)),
    Case("leaves_a_tree_deeper_than_the_open_file_limit", fault("deep-tree"), {}, {},
         with_limit(RLIMIT_NOFILE, 64)),
    // The temporary homes cannot be made: each test says where and why, at
    // its own line.
    Case("finds_no_temporary_folder", {}, every_test_fails_with(NO_HOME), {},
         with_tmpdir(MISSING_TMPDIR)),
    // Faults only a host's conditions show: the seven tests pass each one
    // (primer_host_conditions catches each; tests/kit/kit_catalogue_test.cpp).
    Case("decides_without_a_lock", fault("no-lock"), {}),
    Case("compares_the_record_by_substring", fault("substring-record"), {}),
    Case("reads_the_record_in_the_users_home", fault("record-read-in-user-home"), {}),
    Case("goes_silent_after_a_subagents_call", fault("silence-after-agent"), {}),
    Case("records_wrongly_under_contention", fault("wrong-record-when-contended"), {}),
    Case("crashes_on_a_payload_with_tool_input", fault("crash-on-tool-input"), {}),
    Case("reads_only_the_first_4_kib_of_its_payload", fault("first-4-kib"), {}),
    Case("splits_the_homes_path_at_a_space", fault("unquoted-home"), {}),
    Case("prints_a_log_line_before_its_envelope", fault("log-before-envelope"), {}),
    Case("writes_to_stderr", fault("stderr-chatter"), {}),
    Case("floods_both_streams_before_reading_input", fault("flood"), {}),
    Case("leaves_its_input_unread_when_silent", fault("lazy-read"), {}),
    // A suite started with SIGCHLD ignored (from Perl or Python, or by a
    // daemon) still waits for its tool, and its tool starts with SIGCHLD at
    // its default, as a host's spawner starts it, so it can wait for a
    // helper of its own.
    Case("waits_for_a_helper_of_its_own", fault("wait-for-helper"), {}, {},
         started_with_ignored({SIGCHLD, SIGUSR1})),

    // What the host's parser accepts and rejects, what a sentinel path
    // gives when read as a file, and how long texts are quoted.
    // The host's parser rejects a line with a NUL byte or a byte-order mark
    // before the value, so neither line is the envelope.
    Case(
        "prints_a_nul_and_a_second_value_after_the_envelope",
        fault("print-bytes", fault_vrim::envelope_line(PRIMER) + "\\x00{\"continue\":false}\n",
              // The runner's message stream writes a NUL byte as the two
              // characters \0.
              Shown().with_stdout(fault_vrim::envelope_line(PRIMER) + "\\0{\"continue\":false}\n")),
        {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
         {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
         {BLURB, BLURB_NO_ENVELOPE}}),
    Case("puts_a_byte_order_mark_before_the_envelope", prints("\xEF\xBB\xBF" + ENVELOPE),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE}}),
    // A line nested deeper than any parser's stack costs the reader one bit
    // per level: the envelope after it is found.
    Case("prints_5_mib_of_brackets_before_the_envelope", fault("deep-line"), {}),
    // It accepts a lone surrogate escape and a number beyond a double's range:
    // the surrogate reads as U+FFFD, and the primer passes where its tag is whole.
    Case("escapes_a_lone_surrogate_in_the_primer",
         prints(replaced(ENVELOPE, "<qel-primer>", "<qel-primer>\\ud800")), {}),
    Case("splits_the_tag_with_a_lone_surrogate",
         fault("print", replaced(ENVELOPE, "<qel-primer>", "<qel-primer\\udc00>"),
               Shown()
                   .with_stdout(replaced(ENVELOPE, "<qel-primer>", "<qel-primer\\udc00>"))
                   .with_primer(replaced(PRIMER, "<qel-primer>", "<qel-primer\xEF\xBF\xBD>"))),
         {{FIRST_INSTALL, NO_TAG}, {PERCH_LESS, NO_TAG}, {SECOND_CALL, FIRST_RUN_SILENT}}),
    Case("carries_a_number_beyond_the_range_of_a_double",
         prints("{\"n\":1e400,\"m\":" + std::string(400, '9') + "," + ENVELOPE.substr(1)), {}),
    // A link to /dev/null reads as an empty sentinel: one was written.
    Case("links_the_sentinel_to_dev_null_for_a_subagent",
         fault("link-for-agent", "/dev/null", Shown().with_reading(R"(Some(""))")),
         {{SUBAGENT, SUBAGENT_RECORD}}),
    Case("links_the_sentinel_to_dev_null_under_the_guard",
         fault("link-under-guard", "/dev/null", Shown().with_reading(R"(Some(""))")),
         {{ECHO_GUARD, GUARD_RECORD}}),
    // Read without waiting: a FIFO that holds nothing is an empty text.
    Case("makes_the_sentinel_a_fifo_under_the_guard",
         fault("fifo-under-guard", {}, Shown().with_reading(R"(Some(""))")),
         {{ECHO_GUARD, GUARD_RECORD}}),
    // An endless device is read up to 64 MiB, and quoted up to 64 KiB.
    Case("links_the_sentinel_to_dev_zero_for_a_subagent",
         fault("link-for-agent", "/dev/zero",
               Shown().with_reading("Some(\"" + repeated("\\0", 65536) +
                                    "\"\xE2\x80\xA6[67043328 more bytes])")),
         {{SUBAGENT, SUBAGENT_RECORD}}),
    // C1 controls are escaped in the diagnostic form like the other controls.
    Case("records_c1_controls_for_a_subagent",
         fault("record-for-agent", "{\"version\":\"9.9.9\xC2\x85\xC2\x9F\"}",
               Shown().with_reading(R"(Some("{\"version\":\"9.9.9\u{85}\u{9f}\"}"))")),
         {{SUBAGENT, SUBAGENT_RECORD}}),
    // A text past 64 KiB is quoted up to the last whole character within
    // the limit, then a note of the bytes left out: "x" then 50000 two-byte
    // characters is cut after 65535 bytes, one byte short of the limit.
    Case("prints_a_primer_past_the_quoting_limit_without_the_tag",
         prints_primer("x" + repeated("\xC3\xA9", 50000))
             .with_primer("x" + repeated("\xC3\xA9", 32767) + "\xE2\x80\xA6[34466 more bytes]"),
         {{FIRST_INSTALL, NO_TAG}, {PERCH_LESS, NO_TAG}}, {FIRST_INSTALL, PERCH_LESS}),
    Case("prints_a_log_line_past_the_quoting_limit",
         prints("x" + repeated("\xC3\xA9", 50000) + "\n",
                "x" + repeated("\xC3\xA9", 32767) + "\xE2\x80\xA6[34467 more bytes]"),
         {{FIRST_INSTALL, FIRST_INSTALL_NO_ENVELOPE},
          {PERCH_LESS, PERCH_LESS_NO_ENVELOPE},
          {BLURB, BLURB_NO_ENVELOPE},
          {SECOND_CALL, FIRST_RUN_SILENT}}),
};

std::string join(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += "\n--- " + text;
  return joined;
}

std::string filter_for(const std::vector<std::string>& tests) {
  std::string filter = "--gtest_filter=";
  for (const std::string& test : tests) {
    if (&test != &tests.front()) filter += ':';
    filter += "primer_first_run." + test;
  }
  return filter;
}

// The pid in a line of the stand-in's process log.
int pid_of(const std::string& line) {
  std::istringstream fields(line);
  std::string kind;
  int pid = 0;
  fields >> kind >> pid;
  return pid;
}

// No process of the stand-in outlived the run.
void expect_no_process_left(const SuiteRun& run) {
  for (const std::string& line : run.processes) {
    EXPECT_TRUE(process_gone(pid_of(line), std::chrono::seconds(2)))
        << line << ": still running after the suite ended";
  }
}

// The run as a whole: read without trouble, nothing left behind, and the
// runner's exit status says whether any test failed.
void expect_clean_run(const SuiteRun& run, bool failures_expected) {
  for (const std::string& problem : run.problems) ADD_FAILURE() << problem;
  expect_no_process_left(run);
  EXPECT_EQ(run.terminal, "") << "the tool reached the suite's terminal";
  EXPECT_TRUE(run.leftovers.empty())
      << "left in the suite's temporary directory:" << join(run.leftovers);
  EXPECT_EQ(run.status.debug(), failures_expected ? "exit status: 1" : "exit status: 0")
      << run.console;
}

SuiteRun run_faulty_suite(const FaultChoice& fault, const std::vector<std::string>& arguments);

// Where each of the suite's tests is defined, as the runner reports it:
// read once, from a run of all of them against the stand-in when it behaves.
const std::map<std::string, TestPosition>& table_positions() {
  static const std::map<std::string, TestPosition> positions = run_faulty_suite({}, {}).positions;
  return positions;
}

// A failure must be reported inside the body of the test that failed: in
// the file the test is defined in, at or after the line it is defined on and
// before the line the next test of that file is defined on. A check that a
// shared helper makes on the test's behalf must be reported there too, not
// at the helper's own line.
void expect_reported_in_the_test_body(const std::string& test, std::string_view failure) {
  const std::map<std::string, TestPosition>& positions = table_positions();
  ASSERT_EQ(positions.size(), suite_tests().size()) << "the runner did not report every test";
  const TestPosition& own = positions.at(test);
  long next = std::numeric_limits<long>::max();
  for (const auto& [name, position] : positions) {
    if (position.file == own.file && position.line > own.line) next = std::min(next, position.line);
  }
  const std::string_view location = failure.substr(0, failure.find('\n'));
  const std::size_t colon = location.rfind(':');
  ASSERT_NE(colon, std::string_view::npos) << failure;
  const std::string_view file = location.substr(0, colon);
  const long line = std::atol(std::string(location.substr(colon + 1)).c_str());
  EXPECT_EQ(file, own.file) << test << " failed outside its own file: " << location;
  const std::string body_end = next == std::numeric_limits<long>::max()
                                   ? std::string("the end of the file")
                                   : std::to_string(next - 1);
  EXPECT_TRUE(line >= own.line && line < next)
      << test << " failed at line " << line << ", outside its body (lines " << own.line << " to "
      << body_end << ")";
}

// Each of `selected` ran once and ended as `c` says; nothing else ran.
void expect_outcomes(const Outcomes& seen, const Case& c,
                     const std::vector<std::string>& selected) {
  std::set<std::string> ran;
  for (const auto& [test, failures] : seen) ran.insert(test);
  EXPECT_EQ(ran, std::set<std::string>(selected.begin(), selected.end()));
  for (const std::string& test : selected) {
    const auto outcome = seen.find(test);
    if (outcome == seen.end()) continue;
    const std::vector<std::string>& failures = outcome->second;
    const std::optional<std::string> expected = c.failure_of(test);
    if (!expected) {
      EXPECT_TRUE(failures.empty()) << test << " must pass, but failed:" << join(failures);
      continue;
    }
    if (failures.size() != 1) {
      ADD_FAILURE() << test << " must fail once, but failed " << failures.size()
                    << " times:" << join(failures);
      continue;
    }
    const std::optional<std::string> message = failure_message(failures.front());
    EXPECT_TRUE(message) << test << " failed in an unexpected form: " << failures.front();
    if (message) {
      EXPECT_EQ(*message, fill(*expected, c.fault.shown)) << "the message of " << test;
    }
    expect_reported_in_the_test_body(test, failures.front());
  }
}

// The suite whose runs the catalogue judges: the faulty build, or the one
// that PRIMER_CATALOGUE_SUITE names, such as a suite unpacked from a release
// archive with the stand-in put beside it as its vrim (scripts/try-packages
// runs the cases whose faults end quickly that way).
std::filesystem::path judged_suite() {
  const char* other = std::getenv("PRIMER_CATALOGUE_SUITE");
  return other != nullptr && *other != '\0' ? std::filesystem::path(other)
                                            : std::filesystem::path(FAULTY_SUITE);
}

SuiteRun run_faulty_suite(const FaultChoice& fault, const std::vector<std::string>& arguments) {
  return run_suite(judged_suite(), fault, arguments);
}

const std::vector<std::string>& suite_tests() {
  static const std::vector<std::string> tests = list_suite_tests(judged_suite());
  return tests;
}

// Every test of the suite has a row of its own in the catalogue: a fault
// whose case expects that test, and not every test, to fail with a message
// of its own. A test the catalogue never saw fail is a check nothing
// proves; a name the catalogue knows that the suite lacks is a row that
// proves nothing.
TEST(SuiteTests, each_has_a_row_of_its_own_in_the_catalogue) {
  std::set<std::string> proven;
  for (const Case& c : CASES) {
    for (const auto& [test, message] : c.failures.per_test) proven.insert(test);
  }
  const std::vector<std::string>& tests = suite_tests();
  ASSERT_FALSE(tests.empty());
  for (const std::string& test : tests) {
    EXPECT_EQ(proven.count(test), 1u)
        << "the suite's test " << test
        << " has no row in the fault catalogue: no case expects it to fail with its message";
  }
  for (const std::string& test : proven) {
    EXPECT_NE(std::find(tests.begin(), tests.end(), test), tests.end())
        << "the fault catalogue expects " << test << " to fail, but the suite has no such test";
  }
}

std::vector<const Case*> rows() {
  std::vector<const Case*> rows;
  for (const Case& c : CASES) rows.push_back(&c);
  return rows;
}

class FaultCatalogue : public testing::TestWithParam<const Case*> {};

TEST_P(FaultCatalogue, suite_reports_each_test_as_expected) {
  const Case& c = *GetParam();
  if ((c.name == "leaves_a_process_in_a_session_of_its_own" ||
       c.name == "records_at_the_end_of_a_chain_of_orphans") &&
      !runner::collects_orphans()) {
    GTEST_SKIP() << "without a child subreaper the suite cannot see a process that left the "
                    "tool's process group (the portable POSIX fallback)";
  }
  const std::vector<std::string> selected = c.selected();
  for (const auto& [test, message] : c.failures.per_test) {
    ASSERT_NE(std::find(selected.begin(), selected.end(), test), selected.end())
        << "the case expects a failure of " << test << ", which it does not select";
  }
  const SuiteRun run = run_suite(FAULTY_SUITE, c.fault.choice, {filter_for(selected)}, c.setting);
  expect_clean_run(run, !c.failing(selected).empty());
  expect_outcomes(run.report, c, selected);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCatalogue, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<const Case*>& info) {
                           return info.param->name;
                         });

const Case& find_case(std::string_view name) {
  const auto found =
      std::find_if(CASES.begin(), CASES.end(), [&](const Case& c) { return c.name == name; });
  if (found == CASES.end()) throw std::invalid_argument("no case " + std::string(name));
  return *found;
}

// Cases of faults that fail some of the suite's tests and not others, at
// different steps: the runs below mix failing and passing tests.
constexpr std::string_view MIXED_CASES[] = {"never_records", "prints_the_tag_on_silent_calls",
                                            "exits_with_status_3_when_primed"};

// A test run alone ends as it does among all of them.
TEST(SuiteIsolation, each_test_alone_ends_as_among_the_others) {
  for (const std::string_view name : MIXED_CASES) {
    const Case& c = find_case(name);
    for (const std::string& test : c.selected()) {
      SCOPED_TRACE(std::string(name) + ", " + test + " alone");
      const SuiteRun run = run_faulty_suite(c.fault.choice, {filter_for({test})});
      expect_clean_run(run, !c.failing({test}).empty());
      expect_outcomes(run.report, c, {test});
    }
  }
}

// All of them in one process, shuffled and repeated, failures and passes mixed:
// in every iteration each test ends as it does alone, and the plugin
// variables are back to their values after each test (the observer fails a
// test after which they are not).
TEST(SuiteIsolation, shuffled_and_repeated_tests_end_as_alone) {
  constexpr int REPEAT = 3;
  int seed = 0;
  for (const std::string_view name : MIXED_CASES) {
    const Case& c = find_case(name);
    const std::string seed_argument = "--gtest_random_seed=" + std::to_string(++seed * 17);
    SCOPED_TRACE(std::string(name) + ", " + seed_argument);
    const SuiteRun run = run_faulty_suite(
        c.fault.choice,
        {"--gtest_shuffle", "--gtest_repeat=" + std::to_string(REPEAT), seed_argument});
    expect_clean_run(run, true);
    expect_outcomes(run.report, c, c.selected());
    ASSERT_EQ(run.iterations.size(), static_cast<std::size_t>(REPEAT));
    bool shuffled = false;
    for (std::size_t i = 0; i < run.iterations.size(); ++i) {
      SCOPED_TRACE("iteration " + std::to_string(i));
      expect_outcomes(run.iterations[i], c, c.selected());
      shuffled = shuffled || run.orders[i] != suite_tests();
    }
    EXPECT_TRUE(shuffled) << "every iteration ran in table order";
  }
}

// A suite ended by a signal while the tool hangs: it ends by that signal,
// the tool does not outlive it, and (where it had the chance to clean up)
// the temporary home is gone.
TEST(SuiteInterrupted, ends_by_the_signal_without_leaving_the_tool_or_its_home) {
  const struct {
    int signal;
    const char* name;
    bool cleans_up;  // SIGKILL leaves no chance; the tool dies of its parent's death
  } cases[] = {
      {SIGHUP, "SIGHUP", true},   {SIGINT, "SIGINT", true},       {SIGQUIT, "SIGQUIT", true},
      {SIGTERM, "SIGTERM", true}, {SIGUSR1, "SIGUSR1", true},     {SIGUSR2, "SIGUSR2", true},
      {SIGALRM, "SIGALRM", true}, {SIGVTALRM, "SIGVTALRM", true}, {SIGPROF, "SIGPROF", true},
      {SIGXCPU, "SIGXCPU", true}, {SIGXFSZ, "SIGXFSZ", true},     {SIGKILL, "SIGKILL", false},
  };
  for (const auto& c : cases) {
    const std::string status = "signal: " + std::to_string(c.signal) + " (" + c.name + ")";
    SCOPED_TRACE(status);
    // No core file from the signals whose default action leaves one.
    RunSetting setting = with_limit(RLIMIT_CORE, 0);
    setting.interrupt = c.signal;
    const SuiteRun run =
        run_suite(FAULTY_SUITE, {"hang", std::nullopt}, {filter_for({FIRST_INSTALL})}, setting);
    EXPECT_EQ(run.status.debug(), status) << run.console;
    ASSERT_EQ(run.processes.size(), 1u);
    EXPECT_EQ(run.processes[0].rfind("tool ", 0), 0u) << run.processes[0];
    if (!c.cleans_up && !runner::kills_child_with_parent()) {
      // Without a death signal (the portable POSIX fallback) nothing ends
      // the tool of a suite killed outright: it hangs on, and is ended here.
      const int tool = pid_of(run.processes[0]);
      EXPECT_FALSE(process_gone(tool, std::chrono::milliseconds(0)));
      ::kill(tool, SIGKILL);
    }
    expect_no_process_left(run);
    if (c.cleans_up) {
      EXPECT_TRUE(run.leftovers.empty()) << "left behind:" << join(run.leftovers);
    } else {
      ASSERT_EQ(run.leftovers.size(), 1u) << join(run.leftovers);
      EXPECT_EQ(run.leftovers[0].rfind("qel-primer-home-", 0), 0u) << run.leftovers[0];
    }
  }
}

// A suite started with a signal ignored, as nohup and a shell's background
// job start it, is not ended by that signal: the test goes on to its end
// (here the tool's bound), and the suite cleans up as usual.
TEST(SuiteInterrupted, a_signal_it_was_started_with_ignored_stays_ignored) {
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    RunSetting setting;
    setting.interrupt = signal;
    setting.ignored_signals = {signal};
    const SuiteRun run =
        run_suite(FAULTY_SUITE, {"hang", std::nullopt}, {filter_for({FIRST_INSTALL})}, setting);
    EXPECT_EQ(run.status.debug(), "exit status: 1") << run.console;
    EXPECT_NE(run.console.find(fill(TIMED_OUT, Shown().with_stdout(ENVELOPE))), std::string::npos)
        << run.console;
    expect_no_process_left(run);
    EXPECT_TRUE(run.leftovers.empty()) << "left behind:" << join(run.leftovers);
  }
}

// The suite built to run whatever stands at TOOL_SLOT: every test ends at its
// first run of the tool, with the reason the tool could not be run.
TEST(SuiteWithoutTool, every_test_says_why_the_tool_cannot_run) {
  namespace fs = std::filesystem;
  const fs::path slot = TOOL_SLOT;
  fs::remove_all(slot);
  fs::create_directories(slot.parent_path());
  const auto expect_every_test_fails_with = [](const std::string& message) {
    const Case c("toolless", {}, every_test_fails_with(message));
    const SuiteRun run = run_suite(TOOLLESS_SUITE, {}, {});
    expect_clean_run(run, true);
    expect_outcomes(run.report, c, suite_tests());
  };
  {
    SCOPED_TRACE("nothing at the tool's path");
    expect_every_test_fails_with("vrim binary must be built: " + slot.string() +
                                 ": No such file or directory");
  }
  {
    SCOPED_TRACE("a directory at the tool's path");
    fs::create_directory(slot);
    expect_every_test_fails_with("vrim binary must be built: " + slot.string() +
                                 ": not a regular file");
    fs::remove(slot);
  }
  {
    SCOPED_TRACE("a file that may not be run at the tool's path");
    std::ofstream(slot) << "#!/bin/sh\nexit 0\n";
    fs::permissions(slot, fs::perms::owner_read | fs::perms::owner_write);
    expect_every_test_fails_with("vrim hook-check subprocess failed to spawn: execve " +
                                 slot.string() + ": Permission denied");
    fs::remove(slot);
  }
}

// The suite's own start, run directly: its command line and the state it
// inherits.
runner::ChildResult run_suite_directly(std::vector<std::string> arguments,
                                       runner::PosixSetUp setup = {},
                                       runner::EnvChanges environment = {}) {
  runner::ChildRequest request;
  request.program = FAULTY_SUITE;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.time_limit = std::chrono::seconds(60);
  extras(request).posix = std::move(setup);
  return runner::run_child(request);
}

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A command line the runner would not act on as written ends the run with
// a non-zero status and one line naming what is wrong, before any test
// runs; a filter that selects nothing passes, and says so.
TEST(SuiteCommandLine, an_invalid_command_line_fails_before_any_test_runs) {
  const struct {
    std::vector<std::string> arguments;
    const char* names;  // what the one line must name
    std::vector<std::pair<std::string, std::string>> variables = {};
  } cases[] = {
      {{"--gtest_filtr=*echo*"}, "--gtest_filtr"},
      {{"--gtest_bogus"}, "--gtest_bogus"},
      {{"--gtest_repeat=abc"}, "--gtest_repeat=abc"},
      {{"--gtest_output=foo:bar"}, "--gtest_output=foo:bar"},
      {{"-gtest_filter=*echo*"}, "-gtest_filter=*echo*"},
      {{"/gtest_list_tests"}, "/gtest_list_tests"},
      {{"--gtest-filter=*echo*"}, "--gtest-filter=*echo*"},
      {{"--gtest_shuffle", "sentinel_present_no_emit"}, "sentinel_present_no_emit"},
      // Values the runner reads against their words.
      {{"--gtest_also_run_disabled_tests=no"}, "--gtest_also_run_disabled_tests=no"},
      {{"--gtest_color=always"}, "--gtest_color=always"},
      {{}, "GTEST_OUTPUT=\"foo:bar\"", {{"GTEST_OUTPUT", "foo:bar"}}},
      {{}, "GTEST_SHUFFLE=\"false\"", {{"GTEST_SHUFFLE", "false"}}},
      {{}, "GTEST_FLAGFILE", {{"GTEST_FLAGFILE", "flags.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    runner::EnvChanges environment;
    for (const auto& [name, value] : c.variables) environment.set(name, value);
    const runner::ChildResult result = run_suite_directly(c.arguments, {}, environment);
    EXPECT_EQ(result.status.debug(), "exit status: 2");
    EXPECT_EQ(result.stdout_bytes, "") << "the runner must not start";
    EXPECT_EQ(count_lines(result.stderr_bytes), 1u) << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find(c.names), std::string::npos) << result.stderr_bytes;
  }
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* repeat;  // GTEST_REPEAT, or null
  } run_nothing[] = {
      {"a filter that selects no test", {"--gtest_filter=*no_such_test*"}, nullptr},
      {"zero repeats", {"--gtest_repeat=0"}, nullptr},
      {"zero repeats from the environment", {}, "0"},
  };
  for (const auto& c : run_nothing) {
    SCOPED_TRACE(c.name);
    runner::EnvChanges environment;
    if (c.repeat != nullptr) environment.set("GTEST_REPEAT", c.repeat);
    const runner::ChildResult result = run_suite_directly(c.arguments, {}, environment);
    EXPECT_EQ(result.status.debug(), "exit status: 0");
    EXPECT_EQ(result.stdout_bytes.find("[ RUN"), std::string::npos) << result.stdout_bytes;
    EXPECT_EQ(result.stderr_bytes, "primer_first_run: no test was selected; nothing was checked\n");
  }
  for (const char* by_design : {"--help", "--gtest_list_tests"}) {
    SCOPED_TRACE(by_design);
    const runner::ChildResult result = run_suite_directly({by_design});
    EXPECT_EQ(result.status.debug(), "exit status: 0");
    EXPECT_EQ(result.stderr_bytes, "");
  }
}

// A report named by its format alone goes where a plain GoogleTest
// program puts it: <working directory>/<program name>.xml (or .json), then
// _1, _2 and so on beside one that is there.
TEST(SuiteCommandLine, a_report_without_a_path_goes_into_the_working_directory) {
  const runner::TempDir dir("primer-report-");
  const std::string program = judged_suite().filename().string();
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* output;  // GTEST_OUTPUT, or null
    std::string report;  // the file it must write in the working directory
  } cases[] = {
      {"xml", {"--gtest_output=xml:"}, nullptr, program + ".xml"},
      {"json", {"--gtest_output=json:"}, nullptr, program + ".json"},
      {"xml from the environment", {}, "xml:", program + "_1.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner::ChildRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c",
                         "cd \"$1\" && shift && exec \"$@\"",
                         "sh",
                         dir.path().string(),
                         judged_suite().string(),
                         "--gtest_filter=*sentinel_present_no_emit"};
    request.arguments.insert(request.arguments.end(), c.arguments.begin(), c.arguments.end());
    if (c.output != nullptr) request.environment.set("GTEST_OUTPUT", c.output);
    request.environment.remove(fault_vrim::FAULT_VARIABLE);
    request.time_limit = std::chrono::seconds(60);
    const runner::ChildResult result = runner::run_child(request);
    EXPECT_EQ(result.status.debug(), "exit status: 0")
        << result.stdout_bytes << result.stderr_bytes;
    std::error_code ignored;
    EXPECT_GT(std::filesystem::file_size(dir.path() / c.report, ignored), 0u)
        << "no report " << c.report << "; " << result.stdout_bytes << result.stderr_bytes;
  }
}

// A user that no process runs as now. A process limit counts every process
// and thread of the user, so a limit of one binds only a user with nothing
// else running: not "nobody" where a daemon, or any other program, runs as
// nobody.
uid_t user_without_processes() {
  std::set<uid_t> busy;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) {
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        if (fields >> real) busy.insert(real);
        break;
      }
    }
  }
  uid_t user = 65533;
  while (busy.contains(user)) --user;
  return user;
}

// With no thread to spare for the clean-up on signals (an ordinary user at
// a process limit of one), the suite runs on without it and says so in one
// line, instead of aborting.
TEST(SuiteStart, runs_on_without_the_clean_up_thread_when_none_can_start) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a process limit binds only an ordinary user: needs root to become one";
  }
  runner::PosixSetUp setup;
  setup.run_as = user_without_processes();
  setup.limits = {{RLIMIT_NPROC, 1}};
  // LeakSanitizer, in a sanitizer build, needs a thread of its own at exit.
  runner::EnvChanges environment;
  environment.set("ASAN_OPTIONS", "detect_leaks=0");
  const runner::ChildResult result = run_suite_directly({"--gtest_list_tests"}, setup, environment);
  EXPECT_EQ(result.status.debug(), "exit status: 0") << result.stderr_bytes;
  for (const std::string& test : suite_tests()) {
    EXPECT_NE(result.stdout_bytes.find("  " + test + "\n"), std::string::npos) << test;
  }
  EXPECT_EQ(count_lines(result.stderr_bytes), 1u) << result.stderr_bytes;
  EXPECT_NE(result.stderr_bytes.find("no clean-up on signals"), std::string::npos)
      << result.stderr_bytes;
}

}  // namespace
}  // namespace faults
