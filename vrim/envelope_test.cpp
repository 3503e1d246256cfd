/*
 * Checks the envelope line both as raw text and as parsed JSON, so that its framing as well as its
 * escaping is covered.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vrim {
namespace {

TEST(EnvelopeTest, IsOneJsonLineForPreToolUse) {
  // Line feeds, quotes, a backslash and a tab all need escaping; a raw line feed would break the
  // one-line rule.
  const std::string context = "<qel-primer>\n\"quoted\" \\ text\t</qel-primer>";
  const std::string line = envelope_line(context);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line";
  EXPECT_EQ(line.rfind(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse",)", 0), 0u);
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed.at("hookSpecificOutput").at("hookEventName"), "PreToolUse");
  EXPECT_EQ(parsed.at("hookSpecificOutput").at("additionalContext"), context);
}

TEST(EnvelopeTest, IllFormedUtf8IsReplacedNotThrown) {
  // The literal is split because "\xffb" would be read as one longer hex escape.
  const auto parsed =
      nlohmann::json::parse(envelope_line("a\xff"
                                          "b"));
  EXPECT_EQ(parsed.at("hookSpecificOutput").at("additionalContext"),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace vrim
