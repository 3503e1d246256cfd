#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace harness {
namespace {

using std::string_literals::operator""s;

const std::string U_FFFD = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string bytes;
  std::string text;
};

// Each ill-formed sequence becomes one U+FFFD per maximal subpart: a lead
// byte that can still start a well-formed sequence takes the continuation
// bytes that fit with it; any other byte stands alone. The input is valid
// UTF-8 exactly when decoding leaves it unchanged.
TEST(DecodeUtf8LossyTest, ReplacesEachMaximalSubpart) {
  const DecodeCase cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"a\0b"s, "a\0b"s},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},  // U+D7FF, U+E000
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // U+FFFD itself
      {"\x80", U_FFFD},
      {"\xBF\x80", U_FFFD + U_FFFD},
      {"\xC0\xAF", U_FFFD + U_FFFD},  // overlong '/'
      {"\xC1\xBF", U_FFFD + U_FFFD},
      {"\xE0\x80\xAF", U_FFFD + U_FFFD + U_FFFD},
      {"\xE0\x9F\xBF", U_FFFD + U_FFFD + U_FFFD},
      {"\xF0\x80\x80\xAF", U_FFFD + U_FFFD + U_FFFD + U_FFFD},
      {"\xF0\x8F\xBF\xBF", U_FFFD + U_FFFD + U_FFFD + U_FFFD},
      {"\xED\xA0\x80", U_FFFD + U_FFFD + U_FFFD},  // surrogates
      {"\xED\xBF\xBF", U_FFFD + U_FFFD + U_FFFD},
      {"\xF4\x90\x80\x80", U_FFFD + U_FFFD + U_FFFD + U_FFFD},  // above U+10FFFF
      {"\xF5\x80\x80\x80", U_FFFD + U_FFFD + U_FFFD + U_FFFD},
      {"\xF8\x88\x80\x80\x80", U_FFFD + U_FFFD + U_FFFD + U_FFFD + U_FFFD},
      {"\xFE\xFF", U_FFFD + U_FFFD},
      {"a\xE2\x82", std::string("a") + U_FFFD},  // truncated at the end
      {"\xF0\x9F\x98", U_FFFD},
      {"\xF0\x9F\x98x", U_FFFD + "x"},
      {"\xE2\x82\xC3\xA9", U_FFFD + "\xC3\xA9"},
      {"\xC3", U_FFFD},
      // The example of the Unicode standard's table on maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       std::string("a") + U_FFFD + U_FFFD + U_FFFD + "b" + U_FFFD + "c" + U_FFFD + U_FFFD + "d"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(debug_quote(c.bytes));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

struct SplitCase {
  std::string text;
  std::vector<std::string_view> lines;
};

TEST(SplitLinesTest, EndsLinesAtLineFeedsOnly) {
  const SplitCase cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"\n\nx", {"", "", "x"}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"\r\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\r\n", {"a", ""}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"\r", {"\r"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(debug_quote(c.text));
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

struct BlankCase {
  std::string text;
  bool blank;
};

TEST(IsBlankTest, AcceptsOnlyUnicodeWhiteSpace) {
  const BlankCase cases[] = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xC2\x85", true},                   // U+0085 next line
      {"\xC2\xA0", true},                   // U+00A0 no-break space
      {"\xE1\x9A\x80", true},               // U+1680
      {"\xE2\x80\x80\xE2\x80\x8A", true},   // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9", true},   // line and paragraph separators
      {"\xE2\x80\xAF\xE2\x81\x9F", true},   // U+202F, U+205F
      {"\xE3\x80\x80 \xE3\x80\x80", true},  // U+3000 ideographic space
      {" x ", false},
      {"\x08", false},
      {"\x0E", false},
      {"\x1C\x1D\x1E\x1F", false},  // information separators are not white space
      {"\xC2\x84", false},          // U+0084
      {"\xE1\xA0\x8E", false},      // U+180E, no longer white space
      {"\xE2\x80\x8B", false},      // U+200B zero width space
      {"\xE3\x80\x81", false},      // U+3001
      {"\xEF\xBB\xBF", false},      // U+FEFF
      {" \xA0", false},             // a lone Latin-1 no-break space byte is not UTF-8
      {"\xE3\x80", false},          // truncated U+3000
      {"\xC0\xA0", false},          // overlong space
  };
  for (const BlankCase& c : cases) {
    SCOPED_TRACE(debug_quote(c.text));
    EXPECT_EQ(is_blank(c.text), c.blank);
  }
}

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(DebugQuoteTest, EscapesQuotesBackslashesAndControlCharacters) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0"s, R"("\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC3\xA9<\xE2\x9C\x93>", "\"\xC3\xA9<\xE2\x9C\x93>\""},
      // C1 controls, U+0080 to U+009F, are escaped like the C0 ones.
      {"\xC2\x80|\xC2\x85|\xC2\x9F", R"("\u{80}|\u{85}|\u{9f}")"},
      // Their neighbours are not controls.
      {"\xC2\xA0\xC2\xBF\xC4\x80\xE2\x80\xA8", "\"\xC2\xA0\xC2\xBF\xC4\x80\xE2\x80\xA8\""},
      // Bytes that are not UTF-8 are left as they are; a lone lead byte does
      // not swallow the quote after it.
      {"\x85\xC2", "\"\x85\xC2\""},
      {"\xC2\"", "\"\xC2\\\"\""},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

struct CutCase {
  const char* name;
  std::string text;
  std::string shown;
};

// A text is shown whole up to MESSAGE_TEXT_LIMIT bytes; past it, cut before
// the character the limit falls in, with a note of the bytes left out.
TEST(CutForMessageTest, KeepsWholeCharactersUpToTheLimit) {
  const std::size_t limit = MESSAGE_TEXT_LIMIT;
  ASSERT_GE(limit, std::size_t{64} << 10);
  const std::string x(limit, 'x');
  const std::string note = "\xE2\x80\xA6[";
  const CutCase cases[] = {
      {"empty", "", ""},
      {"exactly the limit", x, x},
      {"one byte more", x + "y", x + note + "1 more bytes]"},
      {"two-byte character across the limit", x.substr(1) + "\xC3\xA9" + "tail",
       x.substr(1) + note + "6 more bytes]"},
      {"three-byte character across the limit", x.substr(2) + "\xE2\x82\xAC",
       x.substr(2) + note + "3 more bytes]"},
      {"four-byte character across the limit", x.substr(1) + "\xF0\x9F\x98\x80",
       x.substr(1) + note + "4 more bytes]"},
      {"four-byte character ending at the limit", x.substr(4) + "\xF0\x9F\x98\x80" + "z",
       x.substr(4) + "\xF0\x9F\x98\x80" + note + "1 more bytes]"},
      // Not UTF-8 (callers pass decoded text): the cut moves back no more than
      // a character's length.
      {"continuation bytes only", std::string(limit + 10, '\x80'),
       std::string(limit - 3, '\x80') + note + "13 more bytes]"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(cut_for_message(c.text) == c.shown)
        << "shown " << cut_for_message(c.text).size() << " bytes, expected " << c.shown.size();
  }
}

// The diagnostic form cuts the same way, the note after the closing quote.
TEST(DebugQuoteTest, CutsLongTextsLikeMessages) {
  const std::string text = std::string(MESSAGE_TEXT_LIMIT - 1, 'a') + "\xC3\xA9\n";
  EXPECT_TRUE(debug_quote(text) ==
              "\"" + std::string(MESSAGE_TEXT_LIMIT - 1, 'a') + "\"\xE2\x80\xA6[3 more bytes]");
  const std::string quotes(MESSAGE_TEXT_LIMIT, '"');
  EXPECT_EQ(debug_quote(quotes).size(), 2 * MESSAGE_TEXT_LIMIT + 2);
}

}  // namespace
}  // namespace harness
