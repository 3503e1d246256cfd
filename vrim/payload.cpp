#include "payload.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace vrim {
namespace {

using json = nlohmann::json;

// What the top-level `agent_id` member says about the caller.
enum class AgentId {
  kAbsent,   // no such member
  kNone,     // null or "": the main agent's call
  kAgent,    // a non-empty string: a subagent's call
  kInvalid,  // any other type: not something a host sends
};

// The parser's message without the text of the input it quotes: the payload
// may hold a multi-MiB tool input (file contents, secrets) that must not be
// copied to standard error. Keeps what failed and where.
std::string describe_parse_error(std::size_t position, const std::string& quoted_token,
                                 const std::string& what) {
  std::string message = what;
  // "[json.exception.parse_error.101] parse error at ...": drop the id.
  if (message.rfind("[json.exception.", 0) == 0) {
    if (const std::size_t end = message.find("] "); end != std::string::npos) {
      message.erase(0, end + 2);
    }
  }
  for (const char* label : {"; last read: '", " parsing '"}) {
    const std::string quoted = label + quoted_token + "'";
    if (const std::size_t at = message.find(quoted); at != std::string::npos) {
      message.erase(at, quoted.size());
    }
  }
  // A number overflow carries no position of its own.
  if (message.find(" at line ") == std::string::npos) {
    message += " at byte " + std::to_string(position);
  }
  return message;
}

// SAX handler that records the top-level `agent_id` and nothing else.
class PayloadHandler : public nlohmann::json_sax<json> {
 public:
  bool is_object() const { return top_is_object_; }
  AgentId agent_id() const { return agent_id_; }
  const std::string& error() const { return error_; }

  bool null() override { return value(AgentId::kNone); }
  bool boolean(bool) override { return value(AgentId::kInvalid); }
  bool number_integer(number_integer_t) override { return value(AgentId::kInvalid); }
  bool number_unsigned(number_unsigned_t) override { return value(AgentId::kInvalid); }
  bool number_float(number_float_t, const string_t&) override { return value(AgentId::kInvalid); }
  bool string(string_t& text) override {
    return value(text.empty() ? AgentId::kNone : AgentId::kAgent);
  }
  bool binary(binary_t&) override { return value(AgentId::kInvalid); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    key_is_agent_id_ = depth_ == 1 && name == "agent_id";
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    error_ = describe_parse_error(position, last_token, ex.what());
    return false;
  }

 private:
  // A scalar value; `kind` is what it would mean as the top-level agent_id.
  bool value(AgentId kind) {
    if (depth_ == 0) return not_an_object();
    if (depth_ == 1 && key_is_agent_id_) agent_id_ = kind;
    key_is_agent_id_ = false;
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return not_an_object();
      top_is_object_ = true;
    } else if (depth_ == 1 && key_is_agent_id_) {
      agent_id_ = AgentId::kInvalid;  // an object or array is not an agent id
    }
    key_is_agent_id_ = false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool not_an_object() {
    error_ = "payload is not a JSON object";
    return false;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool key_is_agent_id_ = false;
  AgentId agent_id_ = AgentId::kAbsent;
  std::string error_;
};

}  // namespace

PayloadReading read_payload(std::string_view text) {
  PayloadHandler handler;
  const bool parsed = json::sax_parse(text.begin(), text.end(), &handler,
                                      nlohmann::detail::input_format_t::json, /*strict=*/true);
  PayloadReading reading;
  if (!parsed || !handler.is_object()) {
    reading.error = handler.error().empty() ? "payload is not a JSON object" : handler.error();
    return reading;
  }
  if (handler.agent_id() == AgentId::kInvalid) {
    reading.error = "agent_id is neither a string nor null";
    return reading;
  }
  reading.ok = true;
  reading.is_subagent = handler.agent_id() == AgentId::kAgent;
  return reading;
}

}  // namespace vrim
