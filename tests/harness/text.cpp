/*
 * Checks, splits and renders text that may hold ill-formed UTF-8, for use in messages. Validation,
 * lossy decoding and the blank test all walk their input through one strict sequence parser, which
 * either gives the length of a character or says how many bad bytes to step over. The message
 * functions share a cutter that keeps to a byte limit without splitting a character, and a note
 * that counts what was left out. Nothing is kept between calls.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace harness {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when
// it is ill-formed; `consumed` is then the length of its maximal subpart.
std::size_t sequence_length(std::string_view bytes, std::size_t& consumed) {
  // Precondition: `bytes` is not empty, since the lead byte is read unchecked. The cast keeps
  // bytes from 0x80 up from turning negative where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  // At least one byte is consumed even on failure, so a caller that skips `consumed` bytes always
  // moves on.
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return 0;
    const std::uint8_t b = byte(i);
    if (b < low || b > high) return 0;
    // The narrowed range holds for the second byte only; later ones may be anything from 0x80 to
    // 0xBF. For E2 82 41 the loop accepts 82 and fails at 41 with `consumed` 2, so the 41 is
    // parsed afresh as "A".
    low = 0x80;
    high = 0xBF;
    consumed = i + 1;
  }
  return need + 1;
}

// Decodes the well-formed sequence at the start of `text`.
char32_t code_point(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (length == 1) return byte(0);
  // The mask strips the length marker from the lead byte: 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t value = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return value;
}

// The code points with Unicode's White_Space property; zero-width ones such as U+200B are not
// among them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  std::size_t consumed = 0;
  return sequence_length(bytes, consumed);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, consumed);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, consumed);
    if (length == 0) {
      text += REPLACEMENT_CHARACTER;
      bytes.remove_prefix(consumed);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

// Takes one line off the front of `rest`, as a view into the caller's buffer. "a\r\n\nb" gives
// "a", "" and "b"; a final newline adds no empty line after it, and a last line without one keeps
// its '\r'.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    const std::string_view line = rest;
    rest = {};
    return line;
  }
  std::string_view line = rest.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(end + 1);
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (const auto line = next_line(text)) lines.push_back(*line);
  return lines;
}

// Empty text is blank; an ill-formed byte makes it not blank.
bool is_blank(std::string_view text) {
  while (!text.empty()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(text, consumed);
    if (length == 0 || !is_white_space(code_point(text, length))) return false;
    text.remove_prefix(length);
  }
  return true;
}

namespace {

// The length of `text` cut to at most `limit` bytes, moved back to the start
// of a UTF-8 character so that no character is split: past at most three
// continuation bytes, as no character has more.
std::size_t cut_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t length = limit;
  // `text[length]` is the first byte left out; while it continues a character, the cut moves back.
  // With limit 10 and a four-byte character at 8 to 11, the result is 8. In ill-formed text the
  // cut stops at limit - 3.
  while (length + 3 > limit && length > 0 &&
         (static_cast<std::uint8_t>(text[length]) & 0xC0) == 0x80) {
    --length;
  }
  return length;
}

std::string more_bytes_note(std::size_t left_out) {
  return "\xE2\x80\xA6[" + std::to_string(left_out) + " more bytes]";  // U+2026
}

}  // namespace

std::string cut_for_message(std::string_view text) {
  const std::size_t kept = cut_length(text, MESSAGE_TEXT_LIMIT);
  if (kept == text.size()) return std::string(text);
  std::string shown(text.substr(0, kept));
  shown += more_bytes_note(text.size() - kept);
  return shown;
}

std::string cut_stream_for_message(std::string_view bytes, std::uint64_t total) {
  // Only a stream held in full and within the limit takes this path. Decoding can change its
  // length, so the decoded text is measured again.
  if (total <= MESSAGE_TEXT_LIMIT && total == bytes.size()) {
    return cut_for_message(decode_utf8_lossy(bytes));
  }
  const std::size_t kept = cut_length(bytes, MESSAGE_TEXT_LIMIT);
  // Counts from `total`, so bytes of the stream that are not in `bytes` are included in the note.
  return decode_utf8_lossy(bytes.substr(0, kept)) + more_bytes_note(total - kept);
}

std::string debug_quote(std::string_view text) { return debug_quote(text, text.size()); }

std::string debug_quote(std::string_view text, std::uint64_t total) {
  const std::size_t kept = cut_length(text, MESSAGE_TEXT_LIMIT);
  std::string out = "\"";
  out.reserve(kept + 2);
  const auto escape_code = [&out](unsigned code) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u{%x}", code);
    out += escaped;
  };
  for (std::size_t i = 0; i < kept; ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F) {
          escape_code(byte);
        } else if (byte == 0xC2 && i + 1 < kept && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
          escape_code(static_cast<std::uint8_t>(text[++i]));
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  // The note stands after the closing quote, so it can't be taken for quoted text.
  if (kept < total) out += more_bytes_note(total - kept);
  return out;
}

}  // namespace harness
