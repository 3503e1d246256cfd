/*
 * Runs payload texts through read_payload() and PayloadScanner and compares the readings with
 * expected ones. One table drives three parameterised tests: the whole text at once, two chunks
 * split at many points, and one byte per chunk, so a new row is checked in all three ways. The
 * plain tests pin the wording and offsets of messages, check that these leave out payload content,
 * and read an input of several megabytes.
 */
#include "payload.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vrim {
namespace {

// One payload and the reading it must give. Rejected rows expect is_subagent false, because
// finish() returns before setting it when it reports an error.
struct PayloadCase {
  // Becomes part of the GoogleTest test name, so it must be unique and hold only ASCII letters,
  // digits and underscores.
  const char* name;
  // A std::string because some payloads hold NUL bytes. Those rows pass the length, as the literal
  // would otherwise be cut at its first NUL: 17 bytes, the NUL and 18 more make the 36 of
  // nul_between_two_objects.
  std::string text;
  bool ok;
  bool is_subagent;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failure would print the raw
// bytes of the struct instead of the row's name.
void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

const PayloadCase PAYLOAD_CASES[] = {
    {"session_only", R"({"session_id":"s"})", true, false},
    {"with_agent_id", R"({"session_id":"s","agent_id":"sub-1"})", true, true},
    {"agent_id_first", R"({"agent_id":"sub-1","session_id":"s"})", true, true},
    {"surrounding_white_space", " \t{\"agent_id\":\"a\"}\r\n ", true, true},
    {"empty_agent_id", R"({"agent_id":""})", true, false},
    {"null_agent_id", R"({"agent_id":null})", true, false},
    {"number_agent_id", R"({"agent_id":7})", false, false},
    {"boolean_agent_id", R"({"agent_id":true})", false, false},
    {"object_agent_id", R"({"agent_id":{"agent_id":"x"},"b":1})", false, false},
    {"array_agent_id", R"({"agent_id":["x"]})", false, false},
    {"duplicate_last_wins_over_invalid", R"({"agent_id":7,"agent_id":"x"})", true, true},
    {"duplicate_invalid_last", R"({"agent_id":"x","agent_id":[]})", false, false},
    {"nested_agent_id_is_not_the_callers", R"({"tool_input":{"agent_id":"x"}})", true, false},
    {"agent_id_as_a_value_is_not_a_key", R"({"note":"agent_id","x":"y"})", true, false},
    {"duplicate_last_wins_absent", R"({"agent_id":"x","agent_id":null})", true, false},
    {"duplicate_last_wins_present", R"({"agent_id":null,"agent_id":"x"})", true, true},
    {"empty_input", "", false, false},
    {"white_space_only", "  \n", false, false},
    {"array", "[]", false, false},
    {"string", R"("agent_id")", false, false},
    {"number", "42", false, false},
    {"null", "null", false, false},
    {"truncated", R"({"agent_id":"x")", false, false},
    {"two_values", R"({} {})", false, false},
    {"trailing_garbage", R"({"a":1}x)", false, false},
    {"invalid_utf8", "{\"agent_id\":\"\xff\"}", false, false},
    {"comment", "{/* c */}", false, false},
    // A NUL byte is never part of JSON: it does not end the text.
    {"nul_between_two_objects", std::string("{\"agent_id\":null}\0{\"agent_id\":\"sub\"}", 36),
     false, false},
    {"nul_then_garbage", std::string("{}\0garbage", 10), false, false},
    {"nul_before_object", std::string("\0{}", 3), false, false},
    {"nul_in_string", std::string("{\"a\":\"x\0y\"}", 11), false, false},
    {"escaped_nul_in_string", R"({"a":"x\u0000y"})", true, false},
    {"byte_order_mark", "\xef\xbb\xbf{}", false, false},
    {"replacement_character_first", "\xef\xbf\xbd{}", false, false},
    {"half_a_byte_order_mark", "\xef\xbb", false, false},
    // Numbers of any size are valid and never converted.
    {"exponent_beyond_double", R"({"n":1e400})", true, false},
    {"negative_exponent_beyond_double", R"({"n":-1.5E-400})", true, false},
    {"four_hundred_digits", "{\"n\":" + std::string(400, '9') + "}", true, false},
    {"big_number_then_agent", "{\"n\":" + std::string(400, '9') + ".5e+99,\"agent_id\":\"a\"}",
     true, true},
    {"negative_zero", R"({"n":-0})", true, false},
    {"leading_zero", R"({"n":01})", false, false},
    {"negative_leading_zero", R"({"n":-01})", false, false},
    {"lone_minus", R"({"n":-})", false, false},
    {"fraction_without_digits", R"({"n":1.})", false, false},
    {"fraction_without_integer", R"({"n":.5})", false, false},
    {"exponent_without_digits", R"({"n":1e})", false, false},
    {"exponent_sign_without_digits", R"({"n":1e+})", false, false},
    {"plus_sign", R"({"n":+1})", false, false},
    {"hex_number", R"({"n":0x1})", false, false},
    {"number_agent_id_with_exponent", R"({"agent_id":1e5})", false, false},
    // Literals.
    {"literals", R"({"a":true,"b":false,"c":null,"d":[true,false,null]})", true, false},
    {"misspelt_literal", R"({"a":tru})", false, false},
    {"literal_run_on", R"({"a":nullx})", false, false},
    {"capitalised_literal", R"({"a":True})", false, false},
    // Strings: escapes, surrogates, UTF-8.
    {"all_escapes", R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uFFFF"})", true, false},
    {"surrogate_pair", R"({"a":"\ud83d\ude00"})", true, false},
    // Lone surrogate escapes are valid JSON; a host sends them for a string
    // that holds one.
    {"lone_high_surrogate", R"({"a":"\ud83d"})", true, false},
    {"high_surrogate_then_text", R"({"a":"\ud83dx"})", true, false},
    {"high_surrogate_then_escape", R"({"a":"\ud83d\n"})", true, false},
    {"two_high_surrogates", R"({"a":"\ud83d\ud83d"})", true, false},
    {"lone_low_surrogate", R"({"a":"\ude00"})", true, false},
    {"lone_surrogate_agent_id", R"({"agent_id":"\udc00"})", true, true},
    {"lone_surrogate_in_key", R"({"agent_id\ud800":"sub"})", true, false},
    {"surrogate_then_bad_escape", R"({"a":"\ud800\x"})", false, false},
    {"invalid_escape", R"({"a":"\x41"})", false, false},
    {"short_unicode_escape", R"({"a":"\u12"})", false, false},
    {"non_hex_unicode_escape", R"({"a":"\u12g4"})", false, false},
    {"raw_control_character", "{\"a\":\"x\ty\"}", false, false},
    {"raw_delete_is_allowed", "{\"a\":\"x\x7fy\"}", true, false},
    {"utf8_two_three_four_bytes", "{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", true, false},
    {"utf8_overlong_two_bytes", "{\"a\":\"\xc0\x80\"}", false, false},
    {"utf8_overlong_three_bytes", "{\"a\":\"\xe0\x80\x80\"}", false, false},
    {"utf8_encoded_surrogate", "{\"a\":\"\xed\xa0\x80\"}", false, false},
    {"utf8_beyond_u10ffff", "{\"a\":\"\xf4\x90\x80\x80\"}", false, false},
    {"utf8_truncated_before_quote", "{\"a\":\"\xe2\x82\"}", false, false},
    {"utf8_lone_continuation", "{\"a\":\"\x80\"}", false, false},
    {"utf8_outside_string", "{\"a\":1\xc3\xa9}", false, false},
    {"non_ascii_key", "{\"\xc3\xa9\":\"x\"}", true, false},
    // Which key is the caller's agent_id.
    {"escaped_agent_id_key", R"({"agent\u005fid":"sub"})", true, true},
    {"longer_key", R"({"agent_id2":"sub"})", true, false},
    {"shorter_key", R"({"agent_i":"sub"})", true, false},
    {"key_with_escape_after", R"({"agent_id\n":"sub"})", true, false},
    {"escaped_value_is_not_empty", R"({"agent_id":"\u0000"})", true, true},
    {"agent_id_in_array_of_top", R"({"a":["agent_id","x"]})", true, false},
    {"agent_id_after_nested", R"({"a":{"b":[{"agent_id":7}]},"agent_id":"s"})", true, true},
    // Structure.
    {"empty_object", "{}", true, false},
    {"mismatched_close", R"({"a":[}]})", false, false},
    {"trailing_comma_object", R"({"a":1,})", false, false},
    {"trailing_comma_array", R"({"a":[1,]})", false, false},
    {"missing_colon", R"({"a" 1})", false, false},
    {"missing_comma", R"({"a":1 "b":2})", false, false},
    {"non_string_key", R"({1:2})", false, false},
    {"single_quotes", "{'a':1}", false, false},
    {"extra_close", "{}}", false, false},
    {"unclosed_array", R"({"a":[1)", false, false},
    {"white_space_everywhere", " { \"a\" : [ 1 , { } ] , \"agent_id\" : \"x\" } \n", true, true},
    {"form_feed_is_not_white_space", "{\f}", false, false},
    {"deep_nesting",
     R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"agent_id":"d"})", true,
     true},
    {"deep_nesting_unclosed", R"({"a":)" + std::string(100000, '['), false, false},
};

class PayloadTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, ReadsObjectAndTopLevelAgentId) {
  const PayloadCase& c = GetParam();
  const PayloadReading reading = read_payload(c.text);
  EXPECT_EQ(reading.ok, c.ok) << reading.error;
  EXPECT_EQ(reading.is_subagent, c.is_subagent);
  // Ties the message to the verdict in both directions: an accepted payload must leave error
  // empty, and a rejected one must give a reason.
  EXPECT_EQ(reading.error.empty(), c.ok) << reading.error;
}

// The lambda names each test after its row instead of its index. The prefix makes this suite
// Payloads/PayloadTest, so the plain TEST(PayloadTest, ...) cases below form a separate suite and
// do not clash with the fixture class.
INSTANTIATE_TEST_SUITE_P(Payloads, PayloadTest, testing::ValuesIn(PAYLOAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Any split of the text into chunks gives the verdict of the whole: every
// state survives a chunk boundary.
TEST_P(PayloadTest, SameVerdictForEveryChunkBoundary) {
  const PayloadCase& c = GetParam();
  const PayloadReading whole = read_payload(c.text);
  // Both ends are included, so an empty first chunk and an empty last chunk are tried too.
  // Rescanning at every split costs time quadratic in the length, hence the jump for long texts:
  // the 406 bytes of four_hundred_digits are split at 0 to 99 and at 306 to 406. Above 300 bytes
  // the jump lands past 200, so it cannot trigger twice.
  for (std::size_t split = 0; split <= c.text.size(); ++split) {
    // Long texts: every split within 100 bytes of either end.
    if (split == 100 && c.text.size() > 300) split = c.text.size() - 100;
    PayloadScanner scanner;
    (void)scanner.feed(std::string_view(c.text).substr(0, split));
    (void)scanner.feed(std::string_view(c.text).substr(split));
    const PayloadReading parts = scanner.finish();
    EXPECT_EQ(parts.ok, whole.ok) << "split at " << split;
    EXPECT_EQ(parts.is_subagent, whole.is_subagent) << "split at " << split;
    // Offsets must count from the start of the text, not of the chunk: with "{} {}" split at 2,
    // the second brace is byte 1 of its chunk but has to be reported as byte 3.
    EXPECT_EQ(parts.error, whole.error) << "split at " << split;
  }
}

TEST_P(PayloadTest, SameVerdictFedOneByteAtATime) {
  const PayloadCase& c = GetParam();
  PayloadScanner scanner;
  // The view points at the loop variable, so the scanner must take what it needs from the byte
  // before feed() returns.
  for (const char byte : c.text) (void)scanner.feed(std::string_view(&byte, 1));
  const PayloadReading reading = scanner.finish();
  EXPECT_EQ(reading.ok, c.ok) << reading.error;
  EXPECT_EQ(reading.is_subagent, c.is_subagent);
}

TEST(PayloadTest, ErrorsSayWhatAndWhere) {
  // Offsets are zero-based. A text that ends early is reported at its length, 6 for the six bytes
  // of {"a":1. In {"a":01} the 0 at byte 5 is already a whole number, so the 1 at byte 6 is the
  // unexpected one. A broken byte-order mark is reported at byte 0, where it began, and not at the
  // byte that differs.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "the payload is empty"},
      {" \n", "the payload is empty"},
      {"{\"a\":1", "the payload ends early at byte 6"},
      {std::string("{}\0", 3), "NUL byte at byte 2"},
      {std::string("{\"a\":\"\0\"}", 9), "NUL byte in a string at byte 6"},
      {"\xef\xbb\xbf{}", "byte-order mark at the start"},
      {"\xef\xbf\xbd{}", "unexpected byte at byte 0"},
      {"\xef\xbb{}", "unexpected byte at byte 0"},
      {"\xef\xbb", "unexpected byte at byte 0"},
      {"{} {}", "more than one value: unexpected byte at byte 3"},
      {"{\"a\":\"\xff\"}", "ill-formed UTF-8 at byte 6"},
      {R"({"a":"\u12g4"})", "invalid \\u escape in a string at byte 10"},
      {R"({"a":01})", "unexpected byte at byte 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_payload(c.text).error, c.error);
}

// Both texts are valid JSON, so the message has to name the wrong top-level type rather than a
// syntax error.
TEST(PayloadTest, NonObjectTopLevelSaysSo) {
  EXPECT_EQ(read_payload("[1]").error, "payload is not a JSON object");
  EXPECT_EQ(read_payload("true").error, "payload is not a JSON object");
}

TEST(PayloadTest, ErrorsNeverQuoteThePayload) {
  const std::vector<std::string> texts = {
      std::string(R"({"tool_input":"TOKEN-1234 )") + "\xff\n",  // truncated string
      std::string(R"({"a":")") + "\xff" + R"(TOKEN-1234"})",    // ill-formed UTF-8
      R"({"a":TOKEN-1234})",                                    // bad literal
      R"({"a":1)" + std::string(400, '0') + "e999999x}",        // bad byte after a big number
  };
  // Each search looks for something only the payload could supply. The offset cannot match "0000"
  // by accident: in the last text the stray x is at byte 6 + 400 + 7 = 413.
  for (const std::string& text : texts) {
    const PayloadReading reading = read_payload(text);
    EXPECT_FALSE(reading.ok);
    EXPECT_EQ(reading.error.find("TOKEN"), std::string::npos) << reading.error;
    EXPECT_EQ(reading.error.find("0000"), std::string::npos) << reading.error;
    EXPECT_EQ(reading.error.find('\xff'), std::string::npos) << reading.error;
    EXPECT_EQ(reading.error.find("[json.exception"), std::string::npos) << reading.error;
    // A text added to the list must fail with a fault whose message carries an offset; an empty
    // payload, for one, would not pass here.
    EXPECT_NE(reading.error.find(" at byte "), std::string::npos)
        << "says where: " << reading.error;
  }
}

// The text itself has no fault, so this message comes from the check of the member's type and
// carries no offset.
TEST(PayloadTest, AgentIdOfAnotherTypeSaysSo) {
  EXPECT_EQ(read_payload(R"({"agent_id":7})").error, "agent_id is neither a string nor null");
}

TEST(PayloadTest, LargeToolInputIsReadPastWithoutLosingAgentId) {
  std::string big = R"({"session_id":"s","tool_input":{"content":")";
  for (int i = 0; i < 200000; ++i) big += "line \\\"quoted\\\" \\u00e9 \xc3\xa9\\n";
  big += R"("},"agent_id":"late"})";
  const PayloadReading reading = read_payload(big);
  EXPECT_TRUE(reading.ok) << reading.error;
  EXPECT_TRUE(reading.is_subagent);
}

}  // namespace
}  // namespace vrim
