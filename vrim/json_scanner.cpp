#include "json_scanner.h"

#include <array>

namespace vrim {

enum class JsonScanner::State : std::uint8_t {
  // Structure: between values.
  VALUE,         // a value is due
  ARRAY_FIRST,   // after '[': a value or ']'
  OBJECT_FIRST,  // after '{': a key or '}'
  KEY,           // after ',' in an object: a key
  COLON,         // after a key
  AFTER,         // after a value inside an object or array: ',' or the close
  END,           // after the top-level object: white space only
  // Strings.
  STRING,  // inside a string
  UTF8,    // within a multi-byte UTF-8 sequence split by a chunk's end
  ESCAPE,  // after a backslash
  HEX,     // within \uXXXX
  // Literals.
  LITERAL,  // within true, false or null
  // Numbers: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  MINUS,       // after '-'
  ZERO,        // after a leading 0
  INT,         // within the integer digits
  FRAC_START,  // after '.'
  FRAC,        // within the fraction digits
  EXP_START,   // after 'e' or 'E'
  EXP_SIGN,    // after the exponent's sign
  EXP,         // within the exponent digits
  // The start.
  MARK,  // after EF as the first byte: a byte-order mark if EF BB BF follows
};

namespace {

// What a byte is inside a string. For a UTF-8 lead byte: how many
// continuation bytes follow, and the range the first of them must be in
// (Unicode 15, table 3-7); every later one is 0x80 to 0xbf.
enum class ByteKind : std::uint8_t { PLAIN, QUOTE, BACKSLASH, CONTROL, LEAD, BAD };

struct ByteRule {
  ByteKind kind = ByteKind::BAD;
  std::uint8_t continuations = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
};

// The one table of lead bytes: every rule about a byte in a string is here.
constexpr std::uint8_t byte(int value) { return static_cast<std::uint8_t>(value); }

constexpr std::array<ByteRule, 256> BYTES = [] {
  std::array<ByteRule, 256> table{};
  for (int c = 0; c < 256; ++c) {
    ByteRule& rule = table[static_cast<std::size_t>(c)];
    if (c < 0x20) {
      rule.kind = ByteKind::CONTROL;
    } else if (c == '"') {
      rule.kind = ByteKind::QUOTE;
    } else if (c == '\\') {
      rule.kind = ByteKind::BACKSLASH;
    } else if (c < 0x80) {
      rule.kind = ByteKind::PLAIN;
    } else if (c >= 0xc2 && c <= 0xdf) {
      rule = {ByteKind::LEAD, 1, 0x80, 0xbf};
    } else if (c >= 0xe0 && c <= 0xef) {
      // No overlong forms after 0xe0, no UTF-16 surrogates after 0xed.
      rule = {ByteKind::LEAD, 2, byte(c == 0xe0 ? 0xa0 : 0x80), byte(c == 0xed ? 0x9f : 0xbf)};
    } else if (c >= 0xf0 && c <= 0xf4) {
      // No overlong forms after 0xf0, nothing above U+10FFFF after 0xf4.
      rule = {ByteKind::LEAD, 3, byte(c == 0xf0 ? 0x90 : 0x80), byte(c == 0xf4 ? 0x8f : 0xbf)};
    }
  }
  return table;
}();

constexpr bool is_white_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_surrogate(std::uint32_t unit) { return unit >= 0xd800 && unit <= 0xdfff; }

// The value of a hex digit, or -1.
constexpr std::array<std::int8_t, 256> HEX_DIGITS = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = 0; c < 10; ++c)
    table[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
    table[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
  }
  return table;
}();

int hex_value(unsigned char c) { return HEX_DIGITS[c]; }

// The value of four hex digits at `p`, or -1.
int hex4(const unsigned char* p) {
  const int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
  return (a | b | c | d) < 0 ? -1 : (a << 12) | (b << 8) | (c << 4) | d;
}

// What the escape "\<c>" stands for (but for \u), or -1 where there is no
// such escape.
constexpr std::array<std::int8_t, 256> ESCAPES = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (const char c : {'"', '\\', '/'}) table[static_cast<unsigned char>(c)] = c;
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// Whether the whole sequence that starts with the lead byte at `p` (whose
// rule is `rule`) is within [p, end) and well-formed.
bool whole_sequence(const unsigned char* p, const unsigned char* end, const ByteRule& rule) {
  const int continuations = rule.continuations;
  return end - p > continuations && p[1] >= rule.low && p[1] <= rule.high &&
         (continuations < 2 || (p[2] & 0xc0) == 0x80) &&
         (continuations < 3 || (p[3] & 0xc0) == 0x80);
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const ByteRule& rule = BYTES[*p];
  if (*p < 0x80) return 1;
  if (rule.kind != ByteKind::LEAD || !whole_sequence(p, p + text.size(), rule)) return 0;
  return 1u + rule.continuations;
}

bool JsonScanner::feed(std::string_view chunk) {
  if (fault_ != JsonFault::NONE) return false;
  const auto* const begin = reinterpret_cast<Byte>(chunk.data());
  const auto* const end = begin + chunk.size();
  chunk_ = begin;
  Byte p = begin;
  while (p != nullptr && p < end) {
    if (state_ == State::MARK) {
      p = scan_mark(p, end);
    } else if (state_ <= State::END) {
      p = scan_structure(p, end);
    } else if (state_ <= State::HEX) {
      p = scan_string(p, end);
    } else if (state_ == State::LITERAL) {
      p = scan_literal(p, end);
    } else {
      p = scan_number(p, end);
    }
  }
  offset_ += chunk.size();
  return p != nullptr;
}

JsonVerdict JsonScanner::finish() {
  if (fault_ == JsonFault::NONE && state_ == State::MARK) {
    // The text ended inside what began like a byte-order mark.
    fault_ = JsonFault::UNEXPECTED_BYTE;
    fault_at_ = 0;
  } else if (fault_ == JsonFault::NONE && state_ != State::END) {
    fault_ = started_ ? JsonFault::ENDS_EARLY : JsonFault::EMPTY;
    fault_at_ = offset_;
  }
  JsonVerdict verdict;
  verdict.fault = fault_;
  verdict.at = fault_at_;
  if (fault_ == JsonFault::NONE) verdict.member = std::move(member_);
  return verdict;
}

JsonScanner::Byte JsonScanner::fail(JsonFault fault, Byte p) {
  fault_ = fault;
  fault_at_ = offset_ + static_cast<std::uint64_t>(p - chunk_);
  return nullptr;
}

JsonScanner::Byte JsonScanner::scan_mark(Byte p, Byte end) {
  static constexpr unsigned char MARK[] = {0xef, 0xbb, 0xbf};
  for (; p < end; ++p) {
    if (*p != MARK[mark_at_]) {
      fault_ = JsonFault::UNEXPECTED_BYTE;  // the first byte was out of place
      fault_at_ = 0;
      return nullptr;
    }
    if (++mark_at_ == sizeof MARK) {
      fault_ = JsonFault::BYTE_ORDER_MARK;
      fault_at_ = 0;
      return nullptr;
    }
  }
  return p;
}

JsonScanner::Byte JsonScanner::unexpected(Byte p) {
  if (*p == 0) return fail(JsonFault::NUL_BYTE, p);
  if (offset_ + static_cast<std::uint64_t>(p - chunk_) == 0 && *p == 0xef) {
    // Perhaps a byte-order mark, EF BB BF; another character that starts
    // with EF (U+FFFD among them) is only a byte out of place. The next two
    // bytes tell, in whatever chunks they come.
    state_ = State::MARK;
    mark_at_ = 1;
    return p + 1;
  }
  return fail(JsonFault::UNEXPECTED_BYTE, p);
}

// Structure.

[[gnu::always_inline]] inline void JsonScanner::value_done() {
  state_ = depth_ == 0 ? State::END : State::AFTER;
}

[[gnu::always_inline]] inline void JsonScanner::scalar(WatchedMember::Kind kind) {
  if (value_is_watched_) member_ = WatchedMember{kind};
  value_is_watched_ = false;
  value_done();
}

void JsonScanner::open_container(bool object) {
  if (value_is_watched_) member_ = WatchedMember{WatchedMember::Kind::OTHER};
  value_is_watched_ = false;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  std::uint64_t& word = depth_ < 64 ? shallow_bits_ : [&]() -> std::uint64_t& {
    const std::size_t index = depth_ / 64 - 1;
    if (index == deep_bits_.size()) deep_bits_.push_back(0);
    return deep_bits_[index];
  }();
  word = object ? (word | bit) : (word & ~bit);
  ++depth_;
  state_ = object ? State::OBJECT_FIRST : State::ARRAY_FIRST;
}

void JsonScanner::close_container() {
  --depth_;
  value_done();
}

bool JsonScanner::in_object() const {
  const std::uint64_t top = depth_ - 1;
  const std::uint64_t word = top < 64 ? shallow_bits_ : deep_bits_[top / 64 - 1];
  return ((word >> (top % 64)) & 1) != 0;
}

// Literals.

JsonScanner::Byte JsonScanner::scan_literal(Byte p, Byte end) {
  for (; p < end; ++p) {
    if (*p != static_cast<unsigned char>(literal_[literal_at_])) return unexpected(p);
    if (literal_[++literal_at_] == '\0') {
      scalar(literal_[0] == 'n' ? WatchedMember::Kind::NULL_VALUE : WatchedMember::Kind::OTHER);
      return p + 1;
    }
  }
  return p;
}

// Numbers. A number ends at the first byte that cannot go on it, which the
// structure then looks at.

JsonScanner::Byte JsonScanner::scan_number(Byte p, Byte end) {
  while (p < end) {
    switch (state_) {
      case State::MINUS:
        if (!is_digit(*p)) return fail(JsonFault::INVALID_NUMBER, p);
        state_ = *p == '0' ? State::ZERO : State::INT;
        ++p;
        continue;
      case State::INT:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) return p;
        [[fallthrough]];
      case State::ZERO:
        if (*p == '.') {
          state_ = State::FRAC_START;
        } else if (*p == 'e' || *p == 'E') {
          state_ = State::EXP_START;
        } else {
          scalar(WatchedMember::Kind::OTHER);
          return p;
        }
        ++p;
        continue;
      case State::FRAC_START:
        if (!is_digit(*p)) return fail(JsonFault::INVALID_NUMBER, p);
        state_ = State::FRAC;
        ++p;
        continue;
      case State::FRAC:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) return p;
        if (*p != 'e' && *p != 'E') {
          scalar(WatchedMember::Kind::OTHER);
          return p;
        }
        state_ = State::EXP_START;
        ++p;
        continue;
      case State::EXP_START:
        if (*p == '+' || *p == '-') {
          state_ = State::EXP_SIGN;
          ++p;
          continue;
        }
        [[fallthrough]];
      case State::EXP_SIGN:
        if (!is_digit(*p)) return fail(JsonFault::INVALID_NUMBER, p);
        state_ = State::EXP;
        ++p;
        continue;
      case State::EXP:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) return p;
        scalar(WatchedMember::Kind::OTHER);
        return p;
      default:
        return p;  // not a state of this family
    }
  }
  return p;
}

// Bytes of a string as they stand (plain ASCII or UTF-8 sequences). Most
// strings are neither the watched key nor its kept text: that costs one
// test here, and the rest is out of the way.
inline void JsonScanner::string_bytes(Byte from, Byte to) {
  string_empty_ = false;
  if (!key_mismatch_ || keeping_text_) watched_bytes(from, to);
}

// A UTF-16 code unit written as an escape.
inline void JsonScanner::string_unit(std::uint32_t unit) {
  string_empty_ = false;
  if (!key_mismatch_ || keeping_text_) watched_unit(unit);
}

// Strings. Runs of plain bytes, whole UTF-8 sequences and whole escapes are
// taken at once; what a chunk's end splits goes through the states, which
// apply the same rules a byte at a time (and find the exact byte at fault).

[[gnu::always_inline]] inline JsonScanner::Byte JsonScanner::scan_string(Byte p, Byte end) {
  while (p < end) {
    switch (state_) {
      case State::STRING:
        // Plain runs, whole escapes and whole UTF-8 sequences, one after
        // another, without leaving this loop.
        for (;;) {
          const Byte start = p;
          while (p < end && BYTES[*p].kind == ByteKind::PLAIN) ++p;
          if (p != start) string_bytes(start, p);
          if (p == end) return p;
          const ByteRule& rule = BYTES[*p];
          if (rule.kind == ByteKind::BACKSLASH) {
            if (end - p >= 2) {
              if (const int code = ESCAPES[p[1]]; code >= 0) {
                string_unit(static_cast<std::uint32_t>(code));
                p += 2;
                continue;
              }
              if (const int unit = end - p >= 6 && p[1] == 'u' ? hex4(p + 2) : -1; unit >= 0) {
                string_unit(static_cast<std::uint32_t>(unit));
                p += 6;
                continue;
              }
            }
            state_ = State::ESCAPE;
            ++p;
            break;
          }
          if (rule.kind == ByteKind::LEAD) {
            if (whole_sequence(p, end, rule)) {
              string_bytes(p, p + 1 + rule.continuations);
              p += 1 + rule.continuations;
              continue;
            }
            utf8_left_ = rule.continuations;
            utf8_low_ = rule.low;
            utf8_high_ = rule.high;
            string_bytes(p, p + 1);
            state_ = State::UTF8;
            ++p;
            break;
          }
          if (rule.kind == ByteKind::QUOTE) {
            close_string();
            return p + 1;
          }
          if (rule.kind == ByteKind::CONTROL) {
            return fail(*p == 0 ? JsonFault::NUL_IN_STRING : JsonFault::CONTROL_IN_STRING, p);
          }
          return fail(JsonFault::ILL_FORMED_UTF8, p);
        }
        continue;
      case State::UTF8:
        if (*p < utf8_low_ || *p > utf8_high_) return fail(JsonFault::ILL_FORMED_UTF8, p);
        string_bytes(p, p + 1);
        utf8_low_ = 0x80;
        utf8_high_ = 0xbf;
        if (--utf8_left_ == 0) state_ = State::STRING;
        ++p;
        continue;
      case State::ESCAPE:
        if (*p == 'u') {
          hex_digits_ = 0;
          code_unit_ = 0;
          state_ = State::HEX;
        } else if (const int code = ESCAPES[*p]; code >= 0) {
          string_unit(static_cast<std::uint32_t>(code));
          state_ = State::STRING;
        } else {
          return fail(JsonFault::INVALID_ESCAPE, p);
        }
        ++p;
        continue;
      case State::HEX: {
        const int digit = hex_value(*p);
        if (digit < 0) return fail(JsonFault::INVALID_UNICODE_ESCAPE, p);
        code_unit_ = (code_unit_ << 4) | static_cast<std::uint32_t>(digit);
        if (++hex_digits_ == 4) {
          string_unit(code_unit_);
          state_ = State::STRING;
        }
        ++p;
        continue;
      }
      default:
        return p;  // not a state of this family
    }
  }
  return p;
}

// Starts a string; a key at the top level is matched against the watched
// key, and the watched member's string value is kept when text is kept.
[[gnu::always_inline]] inline void JsonScanner::open_string(bool key) {
  in_key_ = key;
  string_empty_ = true;
  key_matched_ = 0;
  key_mismatch_ = !(key && depth_ == 1);
  keeping_text_ = !key && value_is_watched_ && text_limit_ > 0;
  if (keeping_text_) {
    text_.clear();
    text_ok_ = true;
    high_surrogate_ = 0;
  }
  state_ = State::STRING;
}

[[gnu::always_inline]] inline void JsonScanner::close_string() {
  if (in_key_) {
    value_is_watched_ = !key_mismatch_ && key_matched_ == key_.size();
    state_ = State::COLON;
    return;
  }
  if (value_is_watched_) {
    member_ = WatchedMember{WatchedMember::Kind::STRING, string_empty_};
    if (keeping_text_) {
      member_.text_complete = text_ok_ && high_surrogate_ == 0;
      member_.text = std::move(text_);
      text_.clear();
    }
  }
  keeping_text_ = false;
  value_is_watched_ = false;
  value_done();
}

void JsonScanner::watched_bytes(Byte from, Byte to) {
  if (!key_mismatch_) {
    for (Byte q = from; q < to; ++q) key_char(*q);
  }
  if (keeping_text_) {
    keep_text(
        std::string_view(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)));
  }
}

void JsonScanner::watched_unit(std::uint32_t unit) {
  // A surrogate half stands for something beyond ASCII.
  if (!key_mismatch_) key_char(is_surrogate(unit) ? 0x10000 : unit);
  if (keeping_text_) keep_unit(unit);
}

void JsonScanner::key_char(std::uint32_t code_point) {
  if (key_matched_ < key_.size() && code_point == static_cast<unsigned char>(key_[key_matched_])) {
    ++key_matched_;
  } else {
    key_mismatch_ = true;
  }
}

void JsonScanner::keep_text(std::string_view bytes) {
  if (high_surrogate_ != 0) {  // a high surrogate with no low one after it
    text_ok_ = false;
    high_surrogate_ = 0;
  }
  if (!text_ok_) return;
  if (text_.size() + bytes.size() > text_limit_) {
    text_ok_ = false;
    return;
  }
  text_.append(bytes);
}

void JsonScanner::keep_unit(std::uint32_t unit) {
  std::uint32_t code_point = unit;
  if (high_surrogate_ != 0) {
    if (unit >= 0xdc00 && unit <= 0xdfff) {
      code_point = 0x10000 + ((high_surrogate_ - 0xd800) << 10) + (unit - 0xdc00);
      high_surrogate_ = 0;
    } else {
      text_ok_ = false;  // the high one stood alone
      high_surrogate_ = 0;
    }
  }
  if (unit >= 0xd800 && unit <= 0xdbff && code_point == unit) {
    high_surrogate_ = unit;
    return;
  }
  if (is_surrogate(code_point)) {  // a low surrogate alone
    text_ok_ = false;
    return;
  }
  std::string encoded;
  append_utf8(encoded, code_point);
  keep_text(encoded);
}

// Structure: the family the others return to.

JsonScanner::Byte JsonScanner::scan_structure(Byte p, Byte end) {
  while (p < end) {
    const unsigned char c = *p;
    if (is_white_space(c)) {
      ++p;
      continue;
    }
    Byte next = p + 1;
    switch (state_) {
      case State::ARRAY_FIRST:
        if (c == ']') {
          close_container();
          break;
        }
        state_ = State::VALUE;
        [[fallthrough]];
      case State::VALUE:
        started_ = true;
        if (depth_ == 0 && c != '{') {
          const bool at_start = offset_ + static_cast<std::uint64_t>(p - chunk_) == 0;
          return c == 0 || (at_start && c == 0xef) ? unexpected(p)
                                                   : fail(JsonFault::NOT_AN_OBJECT, p);
        }
        switch (c) {
          case '{':
            open_container(true);
            break;
          case '[':
            open_container(false);
            break;
          case '"':
            open_string(false);
            next = scan_string(next, end);
            break;
          case 't':
          case 'f':
          case 'n':
            literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            literal_at_ = 1;
            state_ = State::LITERAL;
            next = scan_literal(next, end);
            break;
          case '-':
            state_ = State::MINUS;
            next = scan_number(next, end);
            break;
          default:
            if (!is_digit(c)) return unexpected(p);
            state_ = c == '0' ? State::ZERO : State::INT;
            next = scan_number(next, end);
        }
        break;
      case State::OBJECT_FIRST:
        if (c == '}') {
          close_container();
          break;
        }
        [[fallthrough]];
      case State::KEY:
        if (c != '"') return unexpected(p);
        open_string(true);
        next = scan_string(next, end);
        break;
      case State::COLON:
        if (c != ':') return unexpected(p);
        state_ = State::VALUE;
        break;
      case State::AFTER: {
        const bool object = in_object();
        if (c == ',') {
          state_ = object ? State::KEY : State::VALUE;
        } else if (c == (object ? '}' : ']')) {
          close_container();
        } else {
          return unexpected(p);
        }
        break;
      }
      case State::END:
        return c == 0 ? unexpected(p) : fail(JsonFault::MORE_THAN_ONE_VALUE, p);
      default:
        return p;  // not a state of this family
    }
    // A string, literal or number was scanned from here to its end, or to
    // the chunk's end (where feed() resumes in its family).
    if (next == nullptr || state_ > State::END) return next;
    p = next;
  }
  return p;
}

}  // namespace vrim
