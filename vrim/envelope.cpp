#include "envelope.h"

#include <nlohmann/json.hpp>

namespace vrim {

std::string envelope_line(std::string_view context) {
  using json = nlohmann::ordered_json;
  const json envelope = {
      {"hookSpecificOutput",
       {{"hookEventName", "PreToolUse"}, {"additionalContext", std::string(context)}}}};
  std::string line = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  return line;
}

}  // namespace vrim
