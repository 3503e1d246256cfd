// Reading the hook payload that the host sends on standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrim {

// What hook-check needs to know about one payload.
struct PayloadReading {
  bool ok = false;           // one JSON object whose agent_id, if any, is a string or null
  bool is_subagent = false;  // it carries a non-empty string `agent_id`
  std::string error;         // why it was rejected, when !ok; never quotes the payload
};

// A validating JSON scanner fed in chunks. It checks the whole text against
// RFC 8259 (exactly one value, which must be an object; well-formed UTF-8
// throughout, in strings and out; escapes, where a UTF-16 surrogate escape
// is accepted paired or not, as the grammar allows; nothing but white space
// after the value) and keeps only what it needs:
// the state of the byte it is at, one bit per open object or array, and the
// top-level `agent_id`. Memory does not grow with the size of strings or
// numbers, and time is linear in the input.
//
// Numbers are checked against the grammar only and never converted, so
// 1e400 or a 400-digit integer is as good as 1. A NUL byte or a byte-order
// mark is an error. Nesting is tracked in a bit stack on the heap, so deep
// nesting never uses the call stack.
//
// agent_id: a non-empty string marks a subagent's call; null or "" (the usual
// ways to write "none") mark the main agent's. Any other type is rejected
// like a malformed payload: the call then stays silent and records nothing,
// so a primer is never used up by a call whose caller cannot be told. Of
// duplicate members the last one wins.
class PayloadScanner {
 public:
  // Scans the next chunk. Returns false once the text is known to be bad;
  // further chunks are then ignored.
  bool feed(std::string_view chunk);
  // Ends the text and returns the verdict.
  PayloadReading finish();

 private:
  enum class State : std::uint8_t;
  enum class AgentId : std::uint8_t { kAbsent, kNone, kAgent, kInvalid };

  bool fail(std::string what);
  bool value_done();
  bool scalar(AgentId kind);
  void push(bool object);
  bool pop(bool object);
  void key_char(std::uint32_t code_point);

  State state_{};
  std::uint64_t offset_ = 0;          // bytes consumed before the current chunk
  std::vector<std::uint64_t> stack_;  // one bit per open level: 1 object, 0 array
  std::uint64_t depth_ = 0;
  bool started_ = false;
  std::string error_;

  // Inside a string: whether it is a key, whether it is still empty.
  bool in_key_ = false;
  bool string_empty_ = true;
  // UTF-8 sequence in progress: continuation bytes still due, and the range
  // allowed for the next one.
  std::uint8_t utf8_left_ = 0;
  std::uint8_t utf8_low_ = 0x80;
  std::uint8_t utf8_high_ = 0xbf;
  // \uXXXX in progress: hex digits read and the value so far.
  std::uint8_t hex_digits_ = 0;
  std::uint32_t code_unit_ = 0;
  // Literal in progress (true, false, null): the text and how much matched.
  const char* literal_ = nullptr;
  std::uint8_t literal_at_ = 0;

  // The top-level key being read: how much of "agent_id" it matched so far.
  std::uint8_t key_matched_ = 0;
  bool key_mismatch_ = false;
  bool value_is_agent_id_ = false;
  AgentId agent_id_ = AgentId::kAbsent;
};

// Reads `text` as exactly one JSON object (PayloadScanner on one chunk).
PayloadReading read_payload(std::string_view text);

}  // namespace vrim
