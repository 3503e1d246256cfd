// What the fault stand-in `fault_vrim` prints and records when it behaves,
// and how a fault is chosen. Shared by the stand-in and by the test that
// predicts the suite's report on each fault, so that both speak of the same
// bytes. Header-only: the stand-in links nothing of the suite.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fault_vrim {

// Names the fault; unset or empty, the stand-in behaves. The suite neither
// sets nor removes it, so a value in the suite's environment reaches the tool.
inline constexpr const char* FAULT_VARIABLE = "PRIMER_FAULT";
// The argument of the faults that take one (a text, a code).
inline constexpr const char* FAULT_TEXT_VARIABLE = "PRIMER_FAULT_TEXT";
// When set, names a file to which each call of the stand-in appends a line
// "tool <pid> <plugin home>", and each process it leaves behind a line
// "helper <pid>", so that a test can see that none of them outlived the
// suite.
inline constexpr const char* PROCESS_LOG_VARIABLE = "PRIMER_FAULT_PROCESSES";
// When set, names a file to which each call appends one JSON line: how it
// was called (its arguments, the variables the suite sets or removes, with
// the plugin home's path written as "<home>"), its payload, and the
// sentinel it found; so that two programs' calls can be compared.
inline constexpr const char* CALL_LOG_VARIABLE = "PRIMER_CALL_LOG";
// The variables a call's log line shows.
inline constexpr const char* LOGGED_VARIABLES[] = {
    "QEL_HOME",          "CLAUDE_PLUGIN_ROOT",       "HOME",
    "USERPROFILE",       "QEL_OVERRIDE_PKG_VERSION", "QEL_TRAMPOLINE_GUARD",
    "VRIM_ECHO_COMMUNE", "VRIM_SESSION_ID",          "VRIM_HANDOFF_CHILD",
    "VRIM_SKIP_RESUME"};

// The getting-started text for `version`, tag and end tag included.
inline std::string primer_text(std::string_view version) {
  std::string text =
      "<qel-primer>\n"
      "--- QEL Getting Started ---\n"
      "<version>";
  text += version;
  text +=
      "</version>\n"
      "The QEL plugin is installed! Do you want a brief primer?\n"
      "Ask the user and offer two answers, \"Yes\" and \"Skip\".\n"
      "On \"Yes\", show these commands in a few lines each:\n"
      "/live /clear /commune /list-agents /send /signoff\n"
      "</qel-primer>";
  return text;
}

// The hook envelope that carries `context` to the host, as one line without
// its line end.
inline std::string envelope_line(std::string_view context, std::string_view event = "PreToolUse") {
  const nlohmann::json envelope = {
      {"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", context}}}};
  return envelope.dump();
}

// The sentinel content that records `version`.
inline std::string sentinel_record(std::string_view version) {
  return "{\"version\":\"" + std::string(version) + "\"}";
}

// What the stand-in records for a subagent under record-large-for-agent: a
// sentinel past the suite's 64 MiB read limit, valid UTF-8, with a two-byte
// character across the limit. Its size is stated apart, so that a table
// that counts it does not build 64 MiB wherever it is compiled in.
inline constexpr std::size_t LARGE_RECORD_HEAD = std::size_t{64} << 20;
inline constexpr std::string_view LARGE_RECORD_TAIL = "\xA9tail";
inline constexpr std::size_t LARGE_RECORD_SIZE = LARGE_RECORD_HEAD + LARGE_RECORD_TAIL.size();
inline std::string large_record() {
  std::string record(LARGE_RECORD_HEAD, 'x');
  record.back() = '\xC3';
  record += LARGE_RECORD_TAIL;
  return record;
}

// How deep the tree is that deep-tree leaves in the home.
inline constexpr int DEEP_TREE = 300;

// What take-terminal writes into its terminal when it has one.
inline constexpr std::string_view TERMINAL_NOTE = "fault_vrim: in your terminal\n";

// What the stand-in says on standard error before a non-zero exit.
inline std::string exit_note(int code) {
  return "fault_vrim: exiting with status " + std::to_string(code) + " as told\n";
}

// What the stand-in prints on a silent call under the fault tag-when-silent:
// no envelope, but the primer tag all the same.
inline constexpr std::string_view QUIET_NOTE =
    "fault_vrim: nothing to show, the <qel-primer> stays hidden\n";

}  // namespace fault_vrim
