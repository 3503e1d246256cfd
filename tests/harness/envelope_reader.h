// Reading the PreToolUse envelope out of a tool's standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harness {

// What one line of standard output is to a host that reads envelopes.
enum class LineKind {
  NOT_JSON,    // not exactly one JSON value: the host would reject it
  OTHER_JSON,  // one JSON value, but no PreToolUse envelope
  ENVELOPE,    // one JSON value whose /hookSpecificOutput/hookEventName is "PreToolUse"
};

struct EnvelopeLine {
  LineKind kind = LineKind::NOT_JSON;
  // For an envelope, the string at /hookSpecificOutput/additionalContext
  // with its escapes decoded; absent when there is no string there.
  std::optional<std::string> context;
};

// Reads `line` (no line end) as the host's JSON parser does: exactly one
// JSON value by RFC 8259, JSON white space (space, tab, line feed, carriage
// return) only around it, strings of well-formed UTF-8. A NUL byte anywhere
// or a byte-order mark before the value makes the line NOT_JSON. A lone
// surrogate escape decodes as U+FFFD; a number is judged by its grammar
// alone, never by its range; of duplicate members the last one counts.
// Memory beyond the result is one bit per level of nesting, and time is
// linear in the line's length.
EnvelopeLine read_envelope_line(std::string_view line);

// The additionalContext text of the first line of `stdout_text` that is an
// ENVELOPE (see read_envelope_line); absent when no line is one, or when the
// first one has no string at /hookSpecificOutput/additionalContext (later
// lines are never looked at). Lines split as split_lines splits them; blank
// lines and lines that are not envelopes are skipped.
std::optional<std::string> extract_additional_context(std::string_view stdout_text);

// Whether a host that reads `stdout_text` would show `piece`: it stands in
// the text itself, or in the decoded text of a JSON string (a member's name
// or a value, at any depth) on a line that is one JSON value, read as
// read_envelope_line reads it. A tool whose encoder writes "<" as \u003c
// shows the same primer as one that writes it plainly.
bool shows_text(std::string_view stdout_text, std::string_view piece);

}  // namespace harness
