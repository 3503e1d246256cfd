// Text helpers for checking a tool's output: UTF-8 decoding with
// replacement, line splitting, Unicode white space, diagnostic quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at the start of non-empty
// `bytes` (1 to 4), or 0 when the sequence there is ill-formed.
std::size_t utf8_sequence_length(std::string_view bytes);

// U+FFFD, what an ill-formed sequence becomes, as UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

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

// How much of a captured text a message shows: 64 KiB, enough for anything
// a person reads in a report, and a bound on the report's size when a tool
// prints gigabytes.
inline constexpr std::size_t MESSAGE_TEXT_LIMIT = std::size_t{64} << 10;

// `text` as a message shows it: whole when it is at most MESSAGE_TEXT_LIMIT
// bytes long; otherwise its first bytes up to that limit, cut back to the
// start of a UTF-8 character, then "…[<n> more bytes]" (U+2026, an ellipsis), n being the
// number of bytes left out.
std::string cut_for_message(std::string_view text);

// Captured stream bytes as a message shows them, when `total` bytes were
// written of which `bytes` are the first ones kept: decoded as UTF-8 with
// replacement and cut as cut_for_message cuts, the note counting every byte
// written past what is shown, kept or not. Only the part shown is decoded, so
// quoting a stream of many MiB costs no copy of it.
std::string cut_stream_for_message(std::string_view bytes, std::uint64_t total);

// `text` in double quotes, as diagnostics show a value: double quotes and
// backslashes escaped with a backslash; line feed, carriage return, tab and
// NUL as \n, \r, \t and \0; every other control character (U+0001 to
// U+001F, U+007F, and U+0080 to U+009F) as \u{<hex>}. A text longer than
// MESSAGE_TEXT_LIMIT is cut as cut_for_message cuts it, the note after the
// closing quote.
std::string debug_quote(std::string_view text);
// The same for the first bytes of something `total` bytes long: the note
// counts every byte left out of the quote, kept in `text` or not.
std::string debug_quote(std::string_view text, std::uint64_t total);

}  // namespace harness
