#include "envelope_reader.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace harness {
namespace {

using json = nlohmann::json;

// The string at `pointer` in `value`, if there is one.
const std::string* string_at(const json& value, const json::json_pointer& pointer) {
  if (!value.contains(pointer)) return nullptr;
  const json& found = value.at(pointer);
  return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> extract_additional_context(std::string_view stdout_text) {
  static const json::json_pointer kEventName("/hookSpecificOutput/hookEventName");
  static const json::json_pointer kContext("/hookSpecificOutput/additionalContext");
  std::string_view rest = stdout_text;
  while (const std::optional<std::string_view> next = next_line(rest)) {
    const std::string_view line = *next;
    if (is_blank(line)) continue;
    const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) continue;
    const std::string* event = string_at(value, kEventName);
    if (event == nullptr || *event != "PreToolUse") continue;
    const std::string* context = string_at(value, kContext);
    if (context == nullptr) return std::nullopt;
    return *context;
  }
  return std::nullopt;
}

}  // namespace harness
