#include "payload.h"

#include <array>

namespace vrim {

enum class PayloadScanner::State : std::uint8_t {
  kValue,        // a value is due
  kArrayFirst,   // after '[': a value or ']'
  kObjectFirst,  // after '{': a key or '}'
  kKey,          // after ',' in an object: a key
  kColon,        // after a key
  kAfter,        // after a value inside an object or array: ',' or the close
  kEnd,          // after the top-level object: white space only
  kString,       // inside a string
  kUtf8,         // inside a string, within a multi-byte UTF-8 sequence
  kEscape,       // after a backslash
  kHex,          // within \uXXXX
  kLiteral,      // within true, false or null
  kMinus,        // after '-'
  kZero,         // after a leading 0
  kInt,          // within the integer digits
  kFracStart,    // after '.'
  kFrac,         // within the fraction digits
  kExpStart,     // after 'e' or 'E'
  kExpSign,      // after the exponent's sign
  kExp,          // within the exponent digits
};

namespace {

constexpr std::string_view kAgentIdKey = "agent_id";

// Bytes that stand for themselves in a string: printable ASCII but '"' and
// the backslash. Everything else takes the slow path.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr bool is_white_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at `p`, or -1.
int hex4(const unsigned char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

bool PayloadScanner::fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  return false;
}

bool PayloadScanner::value_done() {
  state_ = depth_ == 0 ? State::kEnd : State::kAfter;
  return true;
}

bool PayloadScanner::scalar(AgentId kind) {
  if (value_is_agent_id_) agent_id_ = kind;
  value_is_agent_id_ = false;
  return value_done();
}

void PayloadScanner::push(bool object) {
  if (value_is_agent_id_) agent_id_ = AgentId::kInvalid;  // not an agent id
  value_is_agent_id_ = false;
  const std::uint64_t word = depth_ / 64;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (word == stack_.size()) stack_.push_back(0);
  stack_[word] = object ? (stack_[word] | bit) : (stack_[word] & ~bit);
  ++depth_;
  state_ = object ? State::kObjectFirst : State::kArrayFirst;
}

bool PayloadScanner::pop(bool object) {
  const std::uint64_t top = depth_ - 1;
  const bool is_object = (stack_[top / 64] >> (top % 64)) & 1;
  if (is_object != object) return false;
  --depth_;
  return value_done();
}

void PayloadScanner::key_char(std::uint32_t code_point) {
  if (key_mismatch_) return;
  if (key_matched_ < kAgentIdKey.size() &&
      code_point == static_cast<unsigned char>(kAgentIdKey[key_matched_])) {
    ++key_matched_;
  } else {
    key_mismatch_ = true;
  }
}

bool PayloadScanner::feed(std::string_view chunk) {
  if (!error_.empty()) return false;
  const auto* const begin = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto* const end = begin + chunk.size();
  const auto* p = begin;
  auto at = [&] { return " at byte " + std::to_string(offset_ + (p - begin)); };
  auto unexpected = [&](unsigned char c) {
    if (c == 0) return fail("NUL byte" + at());
    if (offset_ + (p - begin) == 0 && c == 0xef) return fail("byte-order mark at the start");
    return fail("unexpected byte" + at());
  };
  // Starts a string; a key at the top level is matched against "agent_id".
  auto open_string = [&](bool key) {
    in_key_ = key;
    string_empty_ = true;
    key_matched_ = 0;
    key_mismatch_ = !(key && depth_ == 1);
    state_ = State::kString;
  };
  // Ends a number at `p` (the byte after it is looked at again).
  auto end_number = [&] { scalar(AgentId::kInvalid); };

  while (p < end) {
    const unsigned char c = *p;
    switch (state_) {
      case State::kValue:
        if (is_white_space(c)) break;
        started_ = true;
        if (depth_ == 0 && c != '{') {
          if (c == 0 || (offset_ + (p - begin) == 0 && c == 0xef)) return unexpected(c);
          return fail("payload is not a JSON object");
        }
        switch (c) {
          case '{':
            push(true);
            break;
          case '[':
            push(false);
            break;
          case '"':
            open_string(false);
            break;
          case '-':
            state_ = State::kMinus;
            break;
          case '0':
            state_ = State::kZero;
            break;
          case 't':
            literal_ = "true";
            literal_at_ = 1;
            state_ = State::kLiteral;
            break;
          case 'f':
            literal_ = "false";
            literal_at_ = 1;
            state_ = State::kLiteral;
            break;
          case 'n':
            literal_ = "null";
            literal_at_ = 1;
            state_ = State::kLiteral;
            break;
          default:
            if (c >= '1' && c <= '9') {
              state_ = State::kInt;
              break;
            }
            return unexpected(c);
        }
        break;
      case State::kArrayFirst:
        if (is_white_space(c)) break;
        if (c == ']') {
          pop(false);
          break;
        }
        state_ = State::kValue;
        continue;  // the same byte starts the value
      case State::kObjectFirst:
        if (is_white_space(c)) break;
        if (c == '}') {
          pop(true);
        } else if (c == '"') {
          open_string(true);
        } else {
          return unexpected(c);
        }
        break;
      case State::kKey:
        if (is_white_space(c)) break;
        if (c != '"') return unexpected(c);
        open_string(true);
        break;
      case State::kColon:
        if (is_white_space(c)) break;
        if (c != ':') return unexpected(c);
        state_ = State::kValue;
        break;
      case State::kAfter: {
        if (is_white_space(c)) break;
        const std::uint64_t top = depth_ - 1;
        const bool in_object = (stack_[top / 64] >> (top % 64)) & 1;
        if (c == ',') {
          state_ = in_object ? State::kKey : State::kValue;
        } else if (c == (in_object ? '}' : ']')) {
          pop(in_object);
        } else {
          return unexpected(c);
        }
        break;
      }
      case State::kEnd:
        if (is_white_space(c)) break;
        if (c == 0) return unexpected(c);
        return fail("more than one value: unexpected byte" + at());

      case State::kString: {
        // The hot loop: a Write payload is mostly string content. Plain
        // runs, whole UTF-8 sequences and one-letter escapes are taken here;
        // anything split by the chunk's end goes through the states.
        for (;;) {
          const auto* const start = p;
          while (p < end && kPlain[*p]) ++p;
          if (p != start) {
            string_empty_ = false;
            if (!key_mismatch_) {
              for (const auto* q = start; q < p; ++q) key_char(*q);
            }
          }
          if (p == end) break;
          const unsigned char d = *p;
          if (d == '\\' && end - p >= 2 && key_mismatch_) {
            const unsigned char e = p[1];
            if (e == 'n' || e == '"' || e == '\\' || e == 't' || e == '/' || e == 'r' || e == 'b' ||
                e == 'f') {
              string_empty_ = false;
              p += 2;
              continue;
            }
          }
          if (d == '\\' && end - p >= 6 && p[1] == 'u') {
            const int unit = hex4(p + 2);
            if (unit >= 0) {
              string_empty_ = false;
              // A surrogate half stands for something beyond ASCII.
              key_char(unit >= 0xd800 && unit <= 0xdfff ? 0x10000U
                                                        : static_cast<std::uint32_t>(unit));
              p += 6;
              continue;
            }
          }
          if (d >= 0xc2 && d <= 0xdf && end - p >= 2 && (p[1] & 0xc0) == 0x80) {
            string_empty_ = false;
            key_mismatch_ = true;
            p += 2;
            continue;
          }
          if (d >= 0xe0 && d <= 0xef && end - p >= 3 && p[1] >= (d == 0xe0 ? 0xa0 : 0x80) &&
              p[1] <= (d == 0xed ? 0x9f : 0xbf) && (p[2] & 0xc0) == 0x80) {
            string_empty_ = false;
            key_mismatch_ = true;
            p += 3;
            continue;
          }
          if (d >= 0xf0 && d <= 0xf4 && end - p >= 4 && p[1] >= (d == 0xf0 ? 0x90 : 0x80) &&
              p[1] <= (d == 0xf4 ? 0x8f : 0xbf) && (p[2] & 0xc0) == 0x80 && (p[3] & 0xc0) == 0x80) {
            string_empty_ = false;
            key_mismatch_ = true;
            p += 4;
            continue;
          }
          break;
        }
        if (p == end) continue;
        const unsigned char d = *p;
        if (d == '"') {
          if (in_key_) {
            value_is_agent_id_ = !key_mismatch_ && key_matched_ == kAgentIdKey.size();
            state_ = State::kColon;
          } else {
            scalar(string_empty_ ? AgentId::kNone : AgentId::kAgent);
          }
          break;
        }
        string_empty_ = false;
        if (d == '\\') {
          state_ = State::kEscape;
          break;
        }
        if (d < 0x20) {
          return fail((d == 0 ? "NUL byte in a string" : "control character in a string") + at());
        }
        // A UTF-8 lead byte (Unicode 15, table 3-7). Nothing non-ASCII can
        // be part of "agent_id".
        key_mismatch_ = true;
        utf8_low_ = 0x80;
        utf8_high_ = 0xbf;
        if (d >= 0xc2 && d <= 0xdf) {
          utf8_left_ = 1;
        } else if (d >= 0xe0 && d <= 0xef) {
          utf8_left_ = 2;
          if (d == 0xe0) utf8_low_ = 0xa0;
          if (d == 0xed) utf8_high_ = 0x9f;  // no UTF-16 surrogates
        } else if (d >= 0xf0 && d <= 0xf4) {
          utf8_left_ = 3;
          if (d == 0xf0) utf8_low_ = 0x90;
          if (d == 0xf4) utf8_high_ = 0x8f;  // nothing above U+10FFFF
        } else {
          return fail("ill-formed UTF-8" + at());
        }
        state_ = State::kUtf8;
        break;
      }
      case State::kUtf8:
        if (c < utf8_low_ || c > utf8_high_) return fail("ill-formed UTF-8" + at());
        utf8_low_ = 0x80;
        utf8_high_ = 0xbf;
        if (--utf8_left_ == 0) state_ = State::kString;
        break;
      case State::kEscape: {
        std::uint32_t code = 0;
        switch (c) {
          case '"':
            code = '"';
            break;
          case '\\':
            code = '\\';
            break;
          case '/':
            code = '/';
            break;
          case 'b':
            code = '\b';
            break;
          case 'f':
            code = '\f';
            break;
          case 'n':
            code = '\n';
            break;
          case 'r':
            code = '\r';
            break;
          case 't':
            code = '\t';
            break;
          case 'u':
            hex_digits_ = 0;
            code_unit_ = 0;
            state_ = State::kHex;
            break;
          default:
            return fail("invalid escape in a string" + at());
        }
        if (state_ == State::kEscape) {
          key_char(code);
          state_ = State::kString;
        }
        break;
      }
      case State::kHex: {
        const int digit = hex_value(c);
        if (digit < 0) return fail("invalid \\u escape in a string" + at());
        code_unit_ = (code_unit_ << 4) | static_cast<std::uint32_t>(digit);
        if (++hex_digits_ < 4) break;
        // A surrogate escape, paired or not, stands for something beyond
        // ASCII. A lone one is valid JSON (the grammar allows it, and hosts
        // send one for a string that holds it), so it is accepted too.
        key_char(code_unit_ >= 0xd800 && code_unit_ <= 0xdfff ? 0x10000 : code_unit_);
        state_ = State::kString;
        break;
      }

      case State::kLiteral:
        if (c != static_cast<unsigned char>(literal_[literal_at_])) return unexpected(c);
        if (literal_[++literal_at_] == '\0') {
          scalar(literal_[0] == 'n' ? AgentId::kNone : AgentId::kInvalid);
        }
        break;

      // Numbers: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
      case State::kMinus:
        if (c == '0') {
          state_ = State::kZero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::kInt;
        } else {
          return fail("invalid number" + at());
        }
        break;
      case State::kInt:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) continue;
        [[fallthrough]];
      case State::kZero:
        if (*p == '.') {
          state_ = State::kFracStart;
        } else if (*p == 'e' || *p == 'E') {
          state_ = State::kExpStart;
        } else {
          end_number();
          continue;
        }
        break;
      case State::kFracStart:
        if (!is_digit(c)) return fail("invalid number" + at());
        state_ = State::kFrac;
        break;
      case State::kFrac:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) continue;
        if (*p == 'e' || *p == 'E') {
          state_ = State::kExpStart;
          break;
        }
        end_number();
        continue;
      case State::kExpStart:
        if (c == '+' || c == '-') {
          state_ = State::kExpSign;
          break;
        }
        [[fallthrough]];
      case State::kExpSign:
        if (!is_digit(*p)) return fail("invalid number" + at());
        state_ = State::kExp;
        break;
      case State::kExp:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) continue;
        end_number();
        continue;
    }
    ++p;
  }
  offset_ += chunk.size();
  return true;
}

PayloadReading PayloadScanner::finish() {
  PayloadReading reading;
  if (error_.empty() && state_ != State::kEnd) {
    error_ = started_ ? "the payload ends early at byte " + std::to_string(offset_)
                      : std::string("the payload is empty");
  }
  if (!error_.empty()) {
    reading.error = error_;
    return reading;
  }
  if (agent_id_ == AgentId::kInvalid) {
    reading.error = "agent_id is neither a string nor null";
    return reading;
  }
  reading.ok = true;
  reading.is_subagent = agent_id_ == AgentId::kAgent;
  return reading;
}

PayloadReading read_payload(std::string_view text) {
  PayloadScanner scanner;
  (void)scanner.feed(text);
  return scanner.finish();
}

}  // namespace vrim
