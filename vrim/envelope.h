// The JSON envelope a PreToolUse hook prints for the host.
#pragma once

#include <string>
#include <string_view>

namespace vrim {

// One line: {"hookSpecificOutput":{"hookEventName":"PreToolUse",
// "additionalContext":<context>}} and a line feed. Ill-formed UTF-8 in
// `context` is replaced, so the line is always valid JSON.
std::string envelope_line(std::string_view context);

}  // namespace vrim
