// libFuzzer target for harness::extract_additional_context, the suite's
// reader of the envelope in a tool's standard output. The input bytes stand
// for that output. Besides not crashing, the reader must:
//   - return well-formed UTF-8, whatever its input (a string that is not
//     well-formed UTF-8 makes its line no JSON);
//   - skip lines that are not envelopes: log lines put in front of the text
//     change nothing;
//   - let the first PreToolUse envelope line decide: an envelope line
//     without additionalContext in front makes the result absent whatever
//     follows, and one appended after the text never changes a result
//     already found;
//   - find an envelope line put in front of any text, and hand back its
//     additionalContext exactly, with the JSON escapes decoded;
//   - read each line as nlohmann/json does wherever the two agree on what
//     JSON is (see check_against_nlohmann for where they differ).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "harness/envelope_reader.h"
#include "harness/text.h"

namespace {

using harness::decode_utf8_lossy;
using harness::EnvelopeLine;
using harness::extract_additional_context;
using harness::is_valid_utf8;
using harness::LineKind;
using harness::read_envelope_line;

constexpr std::string_view MARKER = "appended envelope \xC3\xA9\n<tag>";

// Lines that are no envelope: plain text, blank, a JSON line of another
// shape, an event of another name, and one that is not one JSON value.
constexpr std::string_view NOISE =
    "vrim: starting\n"
    " \t\xC2\xA0\r\n"
    "{\"level\":\"info\",\"hookSpecificOutput\":[\"PreToolUse\"]}\n"
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"x\"}}\n"
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}} {}\n";

constexpr std::string_view ENVELOPE_WITHOUT_CONTEXT =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"additionalContext\":7}}\n";

// One envelope line holding `context`; with `ascii`, every character beyond
// ASCII is written as a \u escape (surrogate pairs above U+FFFF).
std::string envelope_line(std::string_view context, bool ascii) {
  const nlohmann::json envelope = {
      {"hookSpecificOutput",
       {{"hookEventName", "PreToolUse"}, {"additionalContext", std::string(context)}}}};
  return envelope.dump(-1, ' ', ascii);
}

std::string shown(const std::optional<std::string>& value) {
  return value ? harness::debug_quote(*value) : std::string("absent");
}

[[noreturn]] void report(const char* what, const std::optional<std::string>& got,
                         const std::optional<std::string>& expected) {
  std::fprintf(stderr, "envelope_reader_fuzzer: %s\n  got:      %s\n  expected: %s\n", what,
               shown(got).c_str(), shown(expected).c_str());
  std::abort();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `line` holds a \u escape of a surrogate (U+D800 to U+DFFF).
bool has_surrogate_escape(std::string_view line) {
  for (std::size_t at = line.find("\\u"); at != std::string_view::npos;
       at = line.find("\\u", at + 1)) {
    if (line.size() - at < 6 || !is_hex(line[at + 3]) || !is_hex(line[at + 4]) ||
        !is_hex(line[at + 5])) {
      continue;
    }
    const char first = line[at + 2];
    const char second = line[at + 3];
    if ((first == 'd' || first == 'D') &&
        std::string_view("89abcdefABCDEF").find(second) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether `line` holds something that reads as a number beyond the range of
// a double (1e400, a 400-digit integer); found anywhere, strings included.
bool has_number_beyond_double(std::string_view line) {
  constexpr std::string_view NUMBER_CHARACTERS = "-+.eE0123456789";
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_of("-0123456789", at);
    if (start == std::string_view::npos) return false;
    std::size_t end = line.find_first_not_of(NUMBER_CHARACTERS, start);
    if (end == std::string_view::npos) end = line.size();
    const std::string token(line.substr(start, end - start));
    if (std::isinf(std::strtod(token.c_str(), nullptr))) return true;
    at = end;
  }
  return false;
}

// nlohmann/json as a second reader of one line. Where it rejects valid JSON
// (a lone surrogate escape, a number beyond a double's range) or accepts
// more (it stops at a NUL byte, and skips a byte-order mark at the start),
// the two are not compared; those cases are checked on their own: a NUL
// anywhere or a byte-order mark first makes a line no JSON, and a line only
// we accept must hold one of the two things nlohmann rejects. Everywhere else
// they must agree on whether the line is JSON, whether it is an envelope,
// and on its additionalContext (nlohmann also lets the last of duplicate
// members count).
void check_against_nlohmann(std::string_view line) {
  const EnvelopeLine ours = read_envelope_line(line);
  if (line.find('\0') != std::string_view::npos) {
    if (ours.kind != LineKind::NOT_JSON) report("a line with a NUL read as JSON", ours.context, {});
    return;
  }
  if (line.starts_with("\xEF\xBB\xBF")) {
    if (ours.kind != LineKind::NOT_JSON) {
      report("a line with a byte-order mark first read as JSON", ours.context, {});
    }
    return;
  }
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    if (ours.kind != LineKind::NOT_JSON && !has_surrogate_escape(line) &&
        !has_number_beyond_double(line)) {
      report("a line nlohmann rejects for no known reason read as JSON", std::string(line), {});
    }
    return;
  }
  if (ours.kind == LineKind::NOT_JSON) {
    report("a line nlohmann accepts read as no JSON", std::string(line), {});
  }
  static const nlohmann::json::json_pointer EVENT("/hookSpecificOutput/hookEventName");
  static const nlohmann::json::json_pointer CONTEXT("/hookSpecificOutput/additionalContext");
  const bool envelope = value.contains(EVENT) && value.at(EVENT) == "PreToolUse";
  if (envelope != (ours.kind == LineKind::ENVELOPE)) {
    report(envelope ? "an envelope nlohmann finds was missed" : "a line taken for an envelope",
           std::string(line), {});
  }
  if (!envelope) return;
  std::optional<std::string> context;
  if (value.contains(CONTEXT) && value.at(CONTEXT).is_string()) {
    context = value.at(CONTEXT).get<std::string>();
  }
  if (ours.context != context)
    report("additionalContext differs from nlohmann's", ours.context, context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The raw bytes, well-formed or not.
  const std::optional<std::string> raw = extract_additional_context(bytes);
  const bool well_formed = is_valid_utf8(bytes);
  if (raw && !is_valid_utf8(*raw)) report("ill-formed UTF-8 returned", raw, std::nullopt);
  std::string_view lines = bytes;
  while (const std::optional<std::string_view> line = harness::next_line(lines)) {
    check_against_nlohmann(*line);
  }

  // What callers pass: the output decoded with replacement.
  const std::string text = well_formed ? std::string(bytes) : decode_utf8_lossy(bytes);
  if (!is_valid_utf8(text))
    report("decoding with replacement left ill-formed UTF-8", text, std::nullopt);
  const std::optional<std::string> found = well_formed ? raw : extract_additional_context(text);
  if (found && !is_valid_utf8(*found)) report("ill-formed UTF-8 returned", found, std::nullopt);

  const std::optional<std::string> after_noise =
      extract_additional_context(std::string(NOISE) + text);
  if (after_noise != found)
    report("lines that are no envelope changed the result", after_noise, found);

  const std::optional<std::string> after_empty_envelope =
      extract_additional_context(std::string(ENVELOPE_WITHOUT_CONTEXT) + text);
  if (after_empty_envelope) {
    report("a first envelope without additionalContext did not settle the result",
           after_empty_envelope, std::nullopt);
  }

  const std::optional<std::string> with_appended =
      extract_additional_context(text + "\n" + envelope_line(MARKER, false) + "\n");
  if (found) {
    if (with_appended != found)
      report("an envelope appended after the text changed the result", with_appended, found);
  } else if (with_appended && *with_appended != MARKER) {
    report("an envelope appended after the text yielded a foreign text", with_appended,
           std::string(MARKER));
  }

  for (const bool ascii : {false, true}) {
    const std::optional<std::string> in_front =
        extract_additional_context(envelope_line(text, ascii) + "\r\n" + text);
    if (in_front != text) {
      report(ascii ? "an escaped envelope in front was not read back exactly"
                   : "an envelope in front was not read back exactly",
             in_front, text);
    }
  }
  return 0;
}
