// Text helpers for checking a tool's output: UTF-8 decoding with
// replacement, line splitting, Unicode white space, diagnostic quoting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: each ill-formed sequence (each maximal subpart, as
// the Unicode standard recommends) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Splits text into lines at each line feed; a carriage return directly
// before the line feed is removed with it. A final line without a line feed
// counts when it is not empty; empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The same, one line at a time: takes the next line off the front of `rest`,
// or returns absent when no line is left.
std::optional<std::string_view> next_line(std::string_view& rest);

// Whether well-formed UTF-8 `text` is empty or holds only characters with the
// Unicode White_Space property.
bool is_blank(std::string_view text);

// `text` in double quotes, with double quotes, backslashes and control
// characters escaped, as diagnostics show a value.
std::string debug_quote(std::string_view text);

}  // namespace harness
