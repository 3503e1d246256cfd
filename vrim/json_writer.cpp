/*
 * Builds a JSON string literal in one pass, taking a UTF-8 sequence, an ill-formed byte or an
 * ASCII character off the front each time.
 */
#include "json_writer.h"

#include "json_scanner.h"

namespace vrim {

void append_json_string(std::string& out, std::string_view text) {
  constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    // Where plain char is signed, bytes from 0x80 up would be negative and miss the test below.
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text);
      if (length == 0) {
        out += "\xef\xbf\xbd";  // U+FFFD
        // E2 82 before 'A' gives two U+FFFD, and the 'A' survives.
        text.remove_prefix(1);
      } else {
        out += text.substr(0, length);
        text.remove_prefix(length);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

}  // namespace vrim
