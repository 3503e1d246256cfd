/*
 * Builds the line by appending the context, escaped as a JSON string, between fixed opening and
 * closing text.
 */
#include "envelope.h"

#include "json_writer.h"

namespace vrim {

std::string envelope_line(std::string_view context) {
  std::string line = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":)";
  append_json_string(line, context);
  line += "}}\n";
  return line;
}

}  // namespace vrim
