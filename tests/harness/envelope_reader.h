// Reading the PreToolUse envelope out of a tool's standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harness {

// The additionalContext text of the first line of `stdout_text` that parses
// as one JSON value whose /hookSpecificOutput/hookEventName is the string
// "PreToolUse"; absent when no line is such an envelope, or when the first
// one has no string at /hookSpecificOutput/additionalContext (later lines are
// never looked at). Blank lines and lines that do not parse are skipped.
std::optional<std::string> extract_additional_context(std::string_view stdout_text);

}  // namespace harness
