// libFuzzer target for harness::extract_additional_context, the suite's
// reader of the envelope in a tool's standard output. The input bytes stand
// for that output. Besides not crashing, the reader must:
//   - return well-formed UTF-8 whenever its input was well-formed UTF-8
//     (callers pass output decoded with replacement, which always is);
//   - skip lines that are not envelopes: log lines put in front of the text
//     change nothing;
//   - let the first PreToolUse envelope line decide: an envelope line
//     without additionalContext in front makes the result absent whatever
//     follows, and one appended after the text never changes a result
//     already found;
//   - find an envelope line put in front of any text, and hand back its
//     additionalContext exactly, with the JSON escapes decoded.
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
using harness::extract_additional_context;
using harness::is_valid_utf8;

constexpr std::string_view kMarker = "appended envelope \xC3\xA9\n<tag>";

// Lines that are no envelope: plain text, blank, a JSON line of another
// shape, an event of another name, and one that is not one JSON value.
constexpr std::string_view kNoise =
    "vrim: starting\n"
    " \t\xC2\xA0\r\n"
    "{\"level\":\"info\",\"hookSpecificOutput\":[\"PreToolUse\"]}\n"
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\",\"additionalContext\":\"x\"}}\n"
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\"}} {}\n";

constexpr std::string_view kEnvelopeWithoutContext =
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The raw bytes, well-formed or not.
  const std::optional<std::string> raw = extract_additional_context(bytes);
  const bool well_formed = is_valid_utf8(bytes);
  if (well_formed && raw && !is_valid_utf8(*raw)) {
    report("ill-formed UTF-8 returned for well-formed input", raw, std::nullopt);
  }

  // What callers pass: the output decoded with replacement.
  const std::string text = well_formed ? std::string(bytes) : decode_utf8_lossy(bytes);
  if (!is_valid_utf8(text))
    report("decoding with replacement left ill-formed UTF-8", text, std::nullopt);
  const std::optional<std::string> found = well_formed ? raw : extract_additional_context(text);
  if (found && !is_valid_utf8(*found)) report("ill-formed UTF-8 returned", found, std::nullopt);

  const std::optional<std::string> after_noise =
      extract_additional_context(std::string(kNoise) + text);
  if (after_noise != found)
    report("lines that are no envelope changed the result", after_noise, found);

  const std::optional<std::string> after_empty_envelope =
      extract_additional_context(std::string(kEnvelopeWithoutContext) + text);
  if (after_empty_envelope) {
    report("a first envelope without additionalContext did not settle the result",
           after_empty_envelope, std::nullopt);
  }

  const std::optional<std::string> with_appended =
      extract_additional_context(text + "\n" + envelope_line(kMarker, false) + "\n");
  if (found) {
    if (with_appended != found)
      report("an envelope appended after the text changed the result", with_appended, found);
  } else if (with_appended && *with_appended != kMarker) {
    report("an envelope appended after the text yielded a foreign text", with_appended,
           std::string(kMarker));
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
