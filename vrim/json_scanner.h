// A validating JSON scanner fed in chunks, for texts that must be exactly
// one JSON object: the hook payload and the sentinel. It checks the whole
// text against RFC 8259 (well-formed UTF-8 throughout, in strings and out;
// escapes, where a UTF-16 surrogate escape is accepted paired or not, as the
// grammar allows; nothing but white space after the object) and keeps only
// what it needs: the state of the byte it is at, one bit per open object or
// array, and what the value of one top-level member is. Memory does not grow
// with the size of strings or numbers, and time is linear in the input.
//
// Numbers are checked against the grammar only and never converted, so
// 1e400 or a 400-digit integer is as good as 1. A NUL byte or a byte-order
// mark is an error. Nesting is tracked in bits, so deep nesting never uses
// the call stack. Of duplicate members the last one wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrim {

// Why a text is not one JSON object.
enum class JsonFault : std::uint8_t {
  NONE,
  EMPTY,                   // nothing but white space
  ENDS_EARLY,              // the text ends inside the object
  NOT_AN_OBJECT,           // another kind of value at the top
  BYTE_ORDER_MARK,         // at the start
  NUL_BYTE,                // outside a string
  NUL_IN_STRING,           //
  CONTROL_IN_STRING,       // another raw control character in a string
  ILL_FORMED_UTF8,         //
  INVALID_ESCAPE,          // a backslash and a byte that is no escape
  INVALID_UNICODE_ESCAPE,  // \u without four hex digits
  INVALID_NUMBER,          //
  UNEXPECTED_BYTE,         // a byte the grammar does not allow there
  MORE_THAN_ONE_VALUE,     // something after the object
};

// The value of the watched top-level member, as its last occurrence left it.
struct WatchedMember {
  enum class Kind : std::uint8_t { ABSENT, NULL_VALUE, STRING, OTHER };
  WatchedMember() = default;
  explicit WatchedMember(Kind kind_, bool empty_ = true) : kind(kind_), empty(empty_) {}
  Kind kind = Kind::ABSENT;
  bool empty = true;  // a STRING without a character
  // A STRING's text, escapes decoded, when the scanner keeps text; complete
  // when it held no more than the limit and is well-formed UTF-8 (a lone
  // surrogate escape is valid JSON but no text).
  std::string text;
  bool text_complete = false;
};

struct JsonVerdict {
  JsonFault fault = JsonFault::NONE;
  std::uint64_t at = 0;  // the offset of the byte at fault, or of the end
  WatchedMember member;
};

// The length of the well-formed UTF-8 sequence that `text` starts with, or 0
// (Unicode 15, table 3-7: no overlong forms, no surrogates, nothing above
// U+10FFFF). The rule the scanner applies, for writers of JSON text.
std::size_t utf8_sequence_length(std::string_view text);

// Appends code point `c` as UTF-8; a surrogate code point (which only a
// lone surrogate from UTF-16 gives) takes three bytes, as in WTF-8.
void append_utf8(std::string& out, std::uint32_t c);

class JsonScanner {
 public:
  // Watches the top-level member named `key` (plain ASCII); keeps up to
  // `text_limit` bytes of its text when its value is a string.
  explicit JsonScanner(std::string_view key, std::size_t text_limit = 0)
      : key_(key), text_limit_(text_limit) {}

  // Scans the next chunk. Returns false once the text is known to be bad;
  // further chunks are then ignored.
  bool feed(std::string_view chunk);
  // Ends the text and returns the verdict.
  JsonVerdict finish();

 private:
  enum class State : std::uint8_t;
  using Byte = const unsigned char*;

  // One function per family of states. Each consumes bytes while the state
  // stays in its family and returns where it leaves it (or at the chunk's
  // end, or nullptr at a fault); the structure's calls the others for the
  // strings, literals and numbers it meets and goes on where they end.
  Byte scan_structure(Byte p, Byte end);
  Byte scan_string(Byte p, Byte end);
  Byte scan_literal(Byte p, Byte end);
  Byte scan_number(Byte p, Byte end);
  Byte scan_mark(Byte p, Byte end);

  Byte fail(JsonFault fault, Byte p);
  Byte unexpected(Byte p);
  void value_done();
  void scalar(WatchedMember::Kind kind);
  void open_container(bool object);
  void close_container();
  bool in_object() const;
  void open_string(bool key);
  void close_string();
  void string_bytes(Byte from, Byte to);
  void string_unit(std::uint32_t unit);
  void watched_bytes(Byte from, Byte to);
  void watched_unit(std::uint32_t unit);
  void key_char(std::uint32_t code_point);
  void keep_text(std::string_view bytes);
  void keep_unit(std::uint32_t unit);

  const std::string_view key_;
  const std::size_t text_limit_;

  State state_{};
  JsonFault fault_ = JsonFault::NONE;
  std::uint64_t fault_at_ = 0;
  std::uint64_t offset_ = 0;  // bytes consumed before the current chunk
  Byte chunk_ = nullptr;      // the current chunk's first byte
  bool started_ = false;

  // One bit per open level, 1 for an object: the first 64 levels in a word,
  // deeper ones on the heap.
  std::uint64_t depth_ = 0;
  std::uint64_t shallow_bits_ = 0;
  std::vector<std::uint64_t> deep_bits_;

  // Inside a string: whether it is a key, whether it is still empty.
  bool in_key_ = false;
  bool string_empty_ = true;
  // A UTF-8 sequence split by a chunk's end: continuation bytes still due,
  // and the range allowed for the next one.
  std::uint8_t utf8_left_ = 0;
  std::uint8_t utf8_low_ = 0x80;
  std::uint8_t utf8_high_ = 0xbf;
  // \uXXXX split by a chunk's end: hex digits read and the value so far.
  std::uint8_t hex_digits_ = 0;
  std::uint32_t code_unit_ = 0;
  // Literal in progress (true, false, null): the text and how much matched.
  const char* literal_ = nullptr;
  std::uint8_t literal_at_ = 0;
  // Bytes of a byte-order mark matched at the start.
  std::uint8_t mark_at_ = 0;

  // The top-level key being read: how much of `key_` it matched so far.
  std::size_t key_matched_ = 0;
  bool key_mismatch_ = false;
  bool value_is_watched_ = false;
  WatchedMember member_;
  // The watched string's text while it is read.
  bool keeping_text_ = false;
  bool text_ok_ = false;
  std::uint32_t high_surrogate_ = 0;
  std::string text_;
};

}  // namespace vrim
