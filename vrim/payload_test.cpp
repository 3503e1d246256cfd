#include "payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrim {
namespace {

struct PayloadCase {
  const char* name;
  std::string text;
  bool ok;
  bool is_subagent;
};

const PayloadCase kPayloadCases[] = {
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
};

class PayloadTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, ReadsObjectAndTopLevelAgentId) {
  const PayloadCase& c = GetParam();
  const PayloadReading reading = read_payload(c.text);
  EXPECT_EQ(reading.ok, c.ok) << reading.error;
  EXPECT_EQ(reading.is_subagent, c.is_subagent);
  EXPECT_EQ(reading.error.empty(), c.ok) << reading.error;
}

INSTANTIATE_TEST_SUITE_P(Payloads, PayloadTest, testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadTest, NonObjectTopLevelSaysSo) {
  EXPECT_EQ(read_payload("[1]").error, "payload is not a JSON object");
  EXPECT_EQ(read_payload("true").error, "payload is not a JSON object");
}

TEST(PayloadTest, ErrorsNeverQuoteThePayload) {
  const std::vector<std::string> texts = {
      std::string(R"({"tool_input":"TOKEN-1234 )") + "\xff\n",  // truncated string
      std::string(R"({"a":")") + "\xff" + R"(TOKEN-1234"})",    // ill-formed UTF-8
      R"({"a":TOKEN-1234})",                                    // bad literal
      R"({"a":1)" + std::string(400, '0') + "e999999}",         // number overflow
  };
  for (const std::string& text : texts) {
    const PayloadReading reading = read_payload(text);
    EXPECT_FALSE(reading.ok);
    EXPECT_EQ(reading.error.find("TOKEN"), std::string::npos) << reading.error;
    EXPECT_EQ(reading.error.find("0000"), std::string::npos) << reading.error;
    EXPECT_EQ(reading.error.find('\xff'), std::string::npos) << reading.error;
    EXPECT_EQ(reading.error.find("[json.exception"), std::string::npos) << reading.error;
    EXPECT_TRUE(reading.error.find("at line 1, column ") != std::string::npos ||
                reading.error.find(" at byte ") != std::string::npos)
        << "says where: " << reading.error;
  }
}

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
