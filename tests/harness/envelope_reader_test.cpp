#include "envelope_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text.h"

namespace harness {
namespace {

// A one-line PreToolUse envelope carrying `context`.
std::string envelope(const std::string& context) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":")" + context +
         R"("}})";
}

// A one-line object whose hookSpecificOutput is `inner`, followed by a good
// envelope on the next line: the good one is found only if the first line is
// passed over rather than taken or ending the search.
std::string not_an_envelope_then_good(const std::string& inner) {
  return R"({"hookSpecificOutput":)" + inner + "}\n" + envelope("good") + "\n";
}

// A first PreToolUse envelope whose additionalContext member is `value`,
// followed by a good one that must never be looked at.
std::string first_envelope_with_context(const std::string& value) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":)" + value +
         "}}\n" + envelope("second") + "\n";
}

struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> expected;
};

TEST(ExtractAdditionalContextTest, FindsTheFirstPreToolUseEnvelopeLine) {
  const Case cases[] = {
      {"empty text", "", std::nullopt},
      {"line feeds only", "\n\n\n", std::nullopt},
      {"log line and blank line first", "starting up\n\n" + envelope("primer") + "\n", "primer"},
      {"CRLF line ends", "log\r\n\r\n" + envelope("primer") + "\r\n", "primer"},
      {"leading spaces and tab", "  \t" + envelope("primer") + "\n", "primer"},
      {"last line without line feed", "log\n" + envelope("primer"), "primer"},
      {"pretty-printed envelope",
       "{\n  \"hookSpecificOutput\": {\n    \"hookEventName\": \"PreToolUse\",\n"
       "    \"additionalContext\": \"primer\"\n  }\n}\n",
       std::nullopt},
      {"two objects on one line are skipped",
       envelope("first") + envelope("first") + "\n" + envelope("second") + "\n", "second"},
      {"trailing text after the object is skipped",
       envelope("first") + " done\n" + envelope("second") + "\n", "second"},
      {"other event name",
       not_an_envelope_then_good(R"({"hookEventName":"PostToolUse","additionalContext":"bad"})"),
       "good"},
      {"event name in other letter case",
       not_an_envelope_then_good(R"({"hookEventName":"pretooluse","additionalContext":"bad"})"),
       "good"},
      {"event name with trailing space",
       not_an_envelope_then_good(R"({"hookEventName":"PreToolUse ","additionalContext":"bad"})"),
       "good"},
      {"number event name",
       not_an_envelope_then_good(R"({"hookEventName":1,"additionalContext":"bad"})"), "good"},
      {"hookSpecificOutput an array",
       not_an_envelope_then_good(R"([{"hookEventName":"PreToolUse","additionalContext":"bad"}])"),
       "good"},
      {"hookSpecificOutput a string", not_an_envelope_then_good(R"("PreToolUse")"), "good"},
      {"event name at the top level",
       R"({"hookEventName":"PreToolUse","additionalContext":"bad"})"
       "\n" +
           envelope("good") + "\n",
       "good"},
      {"first envelope without additionalContext settles it",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})"
       "\n" +
           envelope("second") + "\n",
       std::nullopt},
      {"additionalContext null", first_envelope_with_context("null"), std::nullopt},
      {"additionalContext number", first_envelope_with_context("42"), std::nullopt},
      {"additionalContext object", first_envelope_with_context(R"({"text":"x"})"), std::nullopt},
      {"additionalContext array", first_envelope_with_context(R"(["x"])"), std::nullopt},
      {"additionalContext empty string", first_envelope_with_context(R"("")"), ""},
      {"other members are ignored",
       R"({"continue":true,"hookSpecificOutput":{"permissionDecision":"allow",)"
       R"("additionalContext":"primer","hookEventName":"PreToolUse"},"extra":[1]})",
       "primer"},
      {"escapes are decoded", envelope(R"(a\nb \u003cqel-primer\u003e \"q\" \ud83d\ude00)"),
       "a\nb <qel-primer> \"q\" \xF0\x9F\x98\x80"},
      {"array, number and string lines are skipped",
       "[1,2]\n42\n\"PreToolUse\"\nnull\n" + envelope("primer") + "\n", "primer"},
      {"a carriage return not before a line feed stays in the line",
       "log\r" + envelope("primer") + "\n", std::nullopt},
      {"lines of Unicode white space are skipped",
       "\xC2\xA0\n\xE3\x80\x80\n\xE2\x80\xA8\n" + envelope("primer") + "\n", "primer"},
      {"Unicode white space before the object makes the line unparsable",
       "\xC2\xA0" + envelope("primer") + "\n", std::nullopt},
      {"a replacement character line is skipped", "\xEF\xBF\xBD\n" + envelope("primer"), "primer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_additional_context(c.text), c.expected) << debug_quote(c.text);
  }
}

}  // namespace
}  // namespace harness
