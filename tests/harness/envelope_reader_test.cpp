/*
 * Runs the three readers over tables of hand-written output and compares each result with the one
 * its row expects. The envelope helpers paste their arguments in unescaped, so a row decides
 * exactly which bytes and escapes the reader meets. The grammar of a single line is tested on
 * read_envelope_line, the choice among several lines on extract_additional_context, and the search
 * through decoded strings on shows_text. Rows depend on no earlier row, and the checks are EXPECT
 * macros, so one failing row does not keep the later ones from running.
 */
#include "envelope_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "text.h"

namespace harness {
namespace {

using std::string_literals::operator""s;

// A one-line PreToolUse envelope carrying `context`.
std::string envelope(const std::string& context) {
  // The context goes between the quotes as it is, with no escaping. A backslash sequence in it is
  // therefore an escape for the reader to decode, a raw control byte reaches the reader raw, and
  // an unescaped quote would end the JSON string early. The text must end in exactly two closing
  // braces, because rows below cut the last one off to append a further member.
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":")" + context +
         R"("}})";
}

// A one-line object whose hookSpecificOutput is `inner`, followed by a good
// envelope on the next line: the good one is found only if the first line is
// passed over rather than taken or ending the search.
std::string not_an_envelope_then_good(const std::string& inner) {
  // `inner` is JSON text and brings its own quotes or braces: the argument "PreToolUse" with its
  // quotes makes a string member, not an object. The result tells the failures apart: "bad" means
  // the first line was taken, an absent result means the search stopped there, and "good" means it
  // was passed over.
  return R"({"hookSpecificOutput":)" + inner + "}\n" + envelope("good") + "\n";
}

// A first PreToolUse envelope whose additionalContext member is `value`,
// followed by a good one that must never be looked at.
std::string first_envelope_with_context(const std::string& value) {
  // `value` is JSON text, so a string must come with its quotes: two quote characters give an
  // empty string, while null or 42 give a member that is no string. A reader that went on to the
  // next line would return "second", which no row expects.
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":)" + value +
         "}}\n" + envelope("second") + "\n";
}

// One row of the table for extract_additional_context: a whole output, possibly of many lines, and
// the context to be found in it.
struct Case {
  const char* name;
  // Held as std::string so that a NUL byte can stand inside it. Such rows need the s suffix on the
  // literal, which takes the length from the literal itself; a plain literal would be cut at the
  // first NUL.
  std::string text;
  // Absent and empty are different results here: std::nullopt stands for no context found, "" for
  // an envelope whose additionalContext is the empty string.
  std::optional<std::string> expected;
};

TEST(ExtractAdditionalContextTest, FindsTheFirstPreToolUseEnvelopeLine) {
  // Rows about skipping put a different context in each line, so the value returned shows which
  // line was used. With two objects on one line both carry "first", so taking either half would
  // show up against the expected "second". The pretty-printed row expects nothing because no
  // single line of it is a complete JSON value. In the row with a lone carriage return, "log" and
  // the envelope form one line, which starts with text that is not JSON.
  const Case cases[] = {
      {"empty text", "", std::nullopt},
      {"line feeds only", "\n\n\n", std::nullopt},
      {"log line and blank line first", "starting up\n\n" + envelope("primer") + "\n", "primer"},
      {"CRLF line ends", "log\r\n\r\n" + envelope("primer") + "\r\n", "primer"},
      {"leading spaces and tab", "  \t" + envelope("primer") + "\n", "primer"},
      {"last line without line feed", "log\n" + envelope("primer"), "primer"},
      {"pretty-printed envelope",
       "{\n  \"hookSpecificOutput\": {\n    \"hookEventName\": \"PreToolUse\",\n"
       "    \"additionalContext\": \"primer\"\n  }\n}\n",
       std::nullopt},
      {"two objects on one line are skipped",
       envelope("first") + envelope("first") + "\n" + envelope("second") + "\n", "second"},
      {"trailing text after the object is skipped",
       envelope("first") + " done\n" + envelope("second") + "\n", "second"},
      {"other event name",
       not_an_envelope_then_good(R"({"hookEventName":"PostToolUse","additionalContext":"bad"})"),
       "good"},
      {"event name in other letter case",
       not_an_envelope_then_good(R"({"hookEventName":"pretooluse","additionalContext":"bad"})"),
       "good"},
      {"event name with trailing space",
       not_an_envelope_then_good(R"({"hookEventName":"PreToolUse ","additionalContext":"bad"})"),
       "good"},
      {"number event name",
       not_an_envelope_then_good(R"({"hookEventName":1,"additionalContext":"bad"})"), "good"},
      {"hookSpecificOutput an array",
       not_an_envelope_then_good(R"([{"hookEventName":"PreToolUse","additionalContext":"bad"}])"),
       "good"},
      {"hookSpecificOutput a string", not_an_envelope_then_good(R"("PreToolUse")"), "good"},
      {"event name at the top level",
       R"({"hookEventName":"PreToolUse","additionalContext":"bad"})"
       "\n" +
           envelope("good") + "\n",
       "good"},
      {"first envelope without additionalContext settles it",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})"
       "\n" +
           envelope("second") + "\n",
       std::nullopt},
      {"additionalContext null", first_envelope_with_context("null"), std::nullopt},
      {"additionalContext number", first_envelope_with_context("42"), std::nullopt},
      {"additionalContext object", first_envelope_with_context(R"({"text":"x"})"), std::nullopt},
      {"additionalContext array", first_envelope_with_context(R"(["x"])"), std::nullopt},
      {"additionalContext empty string", first_envelope_with_context(R"("")"), ""},
      {"other members are ignored",
       R"({"continue":true,"hookSpecificOutput":{"permissionDecision":"allow",)"
       R"("additionalContext":"primer","hookEventName":"PreToolUse"},"extra":[1]})",
       "primer"},
      {"escapes are decoded", envelope(R"(a\nb \u003cqel-primer\u003e \"q\" \ud83d\ude00)"),
       "a\nb <qel-primer> \"q\" \xF0\x9F\x98\x80"},
      {"array, number and string lines are skipped",
       "[1,2]\n42\n\"PreToolUse\"\nnull\n" + envelope("primer") + "\n", "primer"},
      {"a carriage return not before a line feed stays in the line",
       "log\r" + envelope("primer") + "\n", std::nullopt},
      {"lines of Unicode white space are skipped",
       "\xC2\xA0\n\xE3\x80\x80\n\xE2\x80\xA8\n" + envelope("primer") + "\n", "primer"},
      {"Unicode white space before the object makes the line unparsable",
       "\xC2\xA0" + envelope("primer") + "\n", std::nullopt},
      {"a replacement character line is skipped", "\xEF\xBF\xBD\n" + envelope("primer"), "primer"},
      // Lines the host's parser rejects are no envelope, however they start.
      {"NUL inside the line", envelope("bad") + "\0{\"continue\":false}\n"s + envelope("good"),
       "good"},
      {"NUL after the value", envelope("bad") + "\0\n"s + envelope("good"), "good"},
      {"byte-order mark before the value",
       "\xEF\xBB\xBF" + envelope("bad") + "\n" + envelope("good"), "good"},
      {"100000 levels of nesting, then the envelope",
       std::string(100000, '[') + "\n" + std::string(100000, '{') + "\n" + envelope("good"),
       "good"},
      {"100000 levels of nesting closed again are one JSON value, not an envelope",
       std::string(100000, '[') + std::string(100000, ']') + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported in this pass of the loop; the trace ends with
    // the scope, so it does not carry over to the next row.
    SCOPED_TRACE(c.name);
    // Comparing the optionals checks presence and text at once: an absent result never equals "".
    // The streamed part is evaluated only when the check fails, so the rows with 100000 brackets
    // are not quoted on a passing run.
    EXPECT_EQ(extract_additional_context(c.text), c.expected) << debug_quote(c.text);
  }
}

// One line of an envelope with a member `extra` put before hookSpecificOutput.
std::string envelope_with(const std::string& extra, const std::string& context) {
  // substr(1) drops the envelope's opening brace, which is written anew before `extra`. With
  // "n":-0 as `extra` the line starts {"n":-0,"hookSpecificOutput": and goes on as usual. `extra`
  // must be non-empty and have no trailing comma; otherwise the line is broken by the helper, and
  // a row expecting NOT_JSON would pass for the wrong reason.
  return "{" + extra + "," + envelope(context).substr(1);
}

// One row for read_envelope_line, which gets the line whole and does no splitting. That is why a
// raw line feed can be put inside a string here, while extract_additional_context would see two
// lines.
struct LineCase {
  const char* name;
  std::string line;
  LineKind kind;
  // Rows that expect no context leave this out. It is compared all the same, so a NOT_JSON or
  // OTHER_JSON row also checks that no context is handed back.
  std::optional<std::string> context = std::nullopt;
};

// Short names for the scoped enumerators, so that the table rows below can give a kind without the
// LineKind prefix.
constexpr LineKind NOT_JSON = LineKind::NOT_JSON;
constexpr LineKind OTHER_JSON = LineKind::OTHER_JSON;
constexpr LineKind ENVELOPE = LineKind::ENVELOPE;

// A line is an envelope only if it is exactly one JSON value by RFC 8259, as
// the host's parser reads it; the grammar alone decides, never a value's
// range or what a library would make of it.
TEST(ReadEnvelopeLineTest, AcceptsExactlyOneJsonValue) {
  // The tail that completes `head`: joined, the two equal envelope("c"). The trailing-comma row
  // cuts off its last two characters, the closing braces, and puts ",}}" in their place.
  const std::string ctx = R"(,"additionalContext":"c"}})";
  // Leaves both objects open after the event name, so a row adds further members and closes them
  // itself. Two braces finish the line; the unclosed-object row adds just one.
  const std::string head = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse")";
  // Some literals are split in two, as "\xBD" "b", because a hexadecimal escape takes in every hex
  // digit after it: written together, the b would become part of the escape. Surrogate pairs are
  // checked by their UTF-8 bytes: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // which is F0 9F 98 80. Duplicates replace the earlier member whole and are not merged: when the
  // last hookSpecificOutput has no additionalContext, the "a" of the first one is not used.
  const LineCase cases[] = {
      {"plain envelope", envelope("c"), ENVELOPE, "c"},
      // NUL bytes and byte-order marks.
      {"NUL inside a string", envelope("a\0b"s), NOT_JSON},
      {"NUL after the value", envelope("c") + "\0"s, NOT_JSON},
      {"NUL then a second value", envelope("c") + "\0{\"continue\":false}"s, NOT_JSON},
      {"NUL before the value", "\0"s + envelope("c"), NOT_JSON},
      {"escaped NUL is text", envelope("a\\u0000b"), ENVELOPE, "a\0b"s},
      {"byte-order mark first", "\xEF\xBB\xBF" + envelope("c"), NOT_JSON},
      {"byte-order mark after the value", envelope("c") + "\xEF\xBB\xBF", NOT_JSON},
      {"byte-order mark inside a string is text", envelope("\xEF\xBB\xBF"), ENVELOPE,
       "\xEF\xBB\xBF"},
      // Surrogate escapes: pairs decode, lone halves become U+FFFD.
      {"surrogate pair", envelope(R"(\ud83d\ude00)"), ENVELOPE, "\xF0\x9F\x98\x80"},
      {"surrogate pair in upper case", envelope(R"(\uD83D\uDE00)"), ENVELOPE, "\xF0\x9F\x98\x80"},
      {"high surrogate alone", envelope(R"(a\ud800b)"), ENVELOPE,
       "a\xEF\xBF\xBD"
       "b"},
      {"high surrogate at the end", envelope(R"(\udbff)"), ENVELOPE, "\xEF\xBF\xBD"},
      {"low surrogate alone", envelope(R"(\udc00x)"), ENVELOPE, "\xEF\xBF\xBDx"},
      {"high surrogate then a letter escape", envelope(R"(\ud800\u0041)"), ENVELOPE,
       "\xEF\xBF\xBD"
       "A"},
      {"two high surrogates then a low one", envelope(R"(\ud800\ud83d\ude00)"), ENVELOPE,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high surrogate then another escape", envelope(R"(\ud800\n)"), ENVELOPE, "\xEF\xBF\xBD\n"},
      {"lone surrogate in the event name",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse\ud800"}})", OTHER_JSON},
      // Escapes.
      {"every short escape", envelope(R"(\/\b\f\n\r\t\"\\)"), ENVELOPE, "/\b\f\n\r\t\"\\"},
      {"\\u escapes of every length", envelope(R"(\u0041\u00e9\u20AC\uFFFF)"), ENVELOPE,
       "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {"escaped names",
       R"({"hook\u0053pecificOutput":{"hookEventName":"Pre\u0054oolUse",)"
       R"("additional\u0043ontext":"c"}})",
       ENVELOPE, "c"},
      {"unknown escape", envelope(R"(\a)"), NOT_JSON},
      {"escaped single quote", envelope(R"(\')"), NOT_JSON},
      {"short \\u escape", envelope(R"(\u12)"), NOT_JSON},
      {"\\u escape with a non-hex digit", envelope(R"(\u12G4)"), NOT_JSON},
      {"backslash at the end of the line", R"({"hookSpecificOutput":{"a":"\)", NOT_JSON},
      // Raw characters in strings.
      {"raw tab in a string", envelope("a\tb"), NOT_JSON},
      {"raw line feed in a string", envelope("a\nb"), NOT_JSON},
      {"raw carriage return in a string", envelope("a\rb"), NOT_JSON},
      {"raw unit separator in a string",
       envelope("a\x1F"
                "b"),
       NOT_JSON},
      {"raw DEL is text",
       envelope("a\x7F"
                "b"),
       ENVELOPE,
       "a\x7F"
       "b"},
      {"raw C1 control is text",
       envelope("a\xC2\x85"
                "b"),
       ENVELOPE,
       "a\xC2\x85"
       "b"},
      {"ill-formed UTF-8 in a string",
       envelope("a\xFF"
                "b"),
       NOT_JSON},
      {"encoded surrogate in a string",
       envelope("a\xED\xA0\x80"
                "b"),
       NOT_JSON},
      {"truncated UTF-8 at the end of a string", envelope("a\xE2\x82"), NOT_JSON},
      {"unterminated string", R"({"hookSpecificOutput":{"hookEventName":"PreToolUse)", NOT_JSON},
      // Numbers: the grammar decides, not the range.
      {"1e400", envelope_with(R"("n":1e400)", "c"), ENVELOPE, "c"},
      {"-1e400", envelope_with(R"("n":-1e400)", "c"), ENVELOPE, "c"},
      {"400-digit integer", envelope_with("\"n\":" + std::string(400, '9'), "c"), ENVELOPE, "c"},
      {"1e-400", envelope_with(R"("n":1e-400)", "c"), ENVELOPE, "c"},
      {"-0", envelope_with(R"("n":-0)", "c"), ENVELOPE, "c"},
      {"1E+2", envelope_with(R"("n":1E+2)", "c"), ENVELOPE, "c"},
      {"0.5e-3", envelope_with(R"("n":0.5e-3)", "c"), ENVELOPE, "c"},
      {"number as the context", head + R"(,"additionalContext":1e400}})", ENVELOPE, std::nullopt},
      {"leading zero 01", envelope_with(R"("n":01)", "c"), NOT_JSON},
      {"-01", envelope_with(R"("n":-01)", "c"), NOT_JSON},
      {"1.", envelope_with(R"("n":1.)", "c"), NOT_JSON},
      {".5", envelope_with(R"("n":.5)", "c"), NOT_JSON},
      {"+1", envelope_with(R"("n":+1)", "c"), NOT_JSON},
      {"1e", envelope_with(R"("n":1e)", "c"), NOT_JSON},
      {"1e+", envelope_with(R"("n":1e+)", "c"), NOT_JSON},
      {"-", envelope_with(R"("n":-)", "c"), NOT_JSON},
      {"hex 0x1", envelope_with(R"("n":0x1)", "c"), NOT_JSON},
      {"NaN", envelope_with(R"("n":NaN)", "c"), NOT_JSON},
      {"Infinity", envelope_with(R"("n":Infinity)", "c"), NOT_JSON},
      // Literals and structure.
      {"literals", envelope_with(R"("a":[true,false,null])", "c"), ENVELOPE, "c"},
      {"literal in upper case", envelope_with(R"("a":True)", "c"), NOT_JSON},
      {"literal cut short", envelope_with(R"("a":nul)", "c"), NOT_JSON},
      {"trailing comma in an object", head + ctx.substr(0, ctx.size() - 2) + ",}}", NOT_JSON},
      {"trailing comma in an array", envelope_with(R"("a":[1,])", "c"), NOT_JSON},
      {"missing colon", envelope_with(R"("a" 1)", "c"), NOT_JSON},
      {"name not a string", envelope_with(R"(a:1)", "c"), NOT_JSON},
      {"single-quoted string", envelope_with(R"('a':1)", "c"), NOT_JSON},
      {"unclosed object", head + R"(,"additionalContext":"c"})", NOT_JSON},
      {"one bracket too many", envelope("c") + "}", NOT_JSON},
      {"mismatched brackets", envelope_with(R"("a":[1})", "c"), NOT_JSON},
      {"comment", envelope("c") + " // done", NOT_JSON},
      {"empty object and array members", envelope_with(R"("a":{},"b":[],"c":[{}])", "c"), ENVELOPE,
       "c"},
      {"a scalar line", "42", OTHER_JSON},
      {"a string line", R"("PreToolUse")", OTHER_JSON},
      {"empty line", "", NOT_JSON},
      // Duplicate members: the last one counts, at either level.
      {"duplicate additionalContext",
       head + R"(,"additionalContext":"first","additionalContext":"last"}})", ENVELOPE, "last"},
      {"duplicate additionalContext, last not a string",
       head + R"(,"additionalContext":"first","additionalContext":null}})", ENVELOPE, std::nullopt},
      {"duplicate additionalContext, last a string",
       head + R"(,"additionalContext":[1],"additionalContext":"last"}})", ENVELOPE, "last"},
      {"duplicate hookEventName, last matches",
       R"({"hookSpecificOutput":{"hookEventName":"Other","hookEventName":"PreToolUse",)"
       R"("additionalContext":"c"}})",
       ENVELOPE, "c"},
      {"duplicate hookEventName, last differs",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","hookEventName":"Other",)"
       R"("additionalContext":"c"}})",
       OTHER_JSON},
      {"duplicate hookSpecificOutput, last is the envelope",
       R"({"hookSpecificOutput":{"hookEventName":"Other","additionalContext":"a"},)"
       R"("hookSpecificOutput":{"hookEventName":"PreToolUse"}})",
       ENVELOPE, std::nullopt},
      {"duplicate hookSpecificOutput, last replaces the envelope",
       envelope("c").substr(0, envelope("c").size() - 1) + R"(,"hookSpecificOutput":{}})",
       OTHER_JSON},
      {"duplicate hookSpecificOutput, last a string",
       envelope("c").substr(0, envelope("c").size() - 1) + R"(,"hookSpecificOutput":"x"})",
       OTHER_JSON},
      {"members deeper down do not count",
       R"({"hookSpecificOutput":{"x":{"hookEventName":"PreToolUse","additionalContext":"c"}}})",
       OTHER_JSON},
      {"context beside the object does not count",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"},"additionalContext":"c"})", ENVELOPE,
       std::nullopt},
      {"a name longer than any wanted",
       R"({"hookSpecificOutputhookSpecificOutputhookSpecificOutput":{"hookEventName":"PreToolUse"}})",
       OTHER_JSON},
      // White space: JSON's four characters only, around the value and its tokens.
      {"JSON white space everywhere",
       " \t\r{ \"hookSpecificOutput\" :\t{\"hookEventName\" : \"PreToolUse\" ,\r"
       "\"additionalContext\":\"c\" } }\r \t",
       ENVELOPE, "c"},
      {"white space after the commas of an array, as Python's encoder writes them",
       envelope_with("\"a\":[1, 2,\t3,\r\n4 , [ 5 ,6 ] ]", "c"), ENVELOPE, "c"},
      {"white space inside empty containers", envelope_with("\"a\":[ \t],\"b\":{\r\n}", "c"),
       ENVELOPE, "c"},
      {"no value after the comma of an array", envelope_with(R"("a":[1, ])", "c"), NOT_JSON},
      {"no-break space before the value", "\xC2\xA0" + envelope("c"), NOT_JSON},
      {"no-break space after the value", envelope("c") + "\xC2\xA0", NOT_JSON},
      {"no-break space between tokens",
       envelope_with("\"a\":\xC2\xA0"
                     "1",
                     "c"),
       NOT_JSON},
      {"vertical tab before the value", "\v" + envelope("c"), NOT_JSON},
      {"form feed after the value", envelope("c") + "\f", NOT_JSON},
      {"line separator after the value", envelope("c") + "\xE2\x80\xA8", NOT_JSON},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result owns its decoded context, so it does not depend on the row's line after the call.
    const EnvelopeLine read = read_envelope_line(c.line);
    // Kind and context are checked separately because an absent context fits all three kinds,
    // including an envelope whose additionalContext is missing or not a string.
    EXPECT_EQ(read.kind, c.kind) << debug_quote(c.line);
    EXPECT_EQ(read.context, c.context) << debug_quote(c.line);
  }
}

// Hostile lines: nesting far deeper than any stack, and a line that opens a
// string and never closes it. Each is read without a crash, as what it is.
TEST(ReadEnvelopeLineTest, ReadsDeepAndLongLinesWithoutCrashing) {
  // 1 << 20 is 1048576 levels. A parser that called itself once per level would have only eight
  // bytes of an 8 MiB stack for each call, so these lines can be read only if nesting is tracked
  // off the call stack.
  constexpr std::size_t DEPTH = 1 << 20;
  // Nothing closes the brackets, so the value is unfinished at the end of the line. The next check
  // closes each one, which makes the same depth a valid array.
  EXPECT_EQ(read_envelope_line(std::string(DEPTH, '[')).kind, NOT_JSON);
  EXPECT_EQ(read_envelope_line(std::string(DEPTH, '[') + std::string(DEPTH, ']')).kind, OTHER_JSON);
  std::string objects;
  // Objects nest through a member, five characters a level: 131072 levels make 655360 characters
  // before the innermost value.
  for (std::size_t i = 0; i < DEPTH / 8; ++i) objects += R"({"a":)";
  // The 1 is the value of the innermost "a"; without it the last colon would have no value after
  // it and the line would be NOT_JSON. One brace then closes each level opened above.
  objects += "1" + std::string(DEPTH / 8, '}');
  EXPECT_EQ(read_envelope_line(objects).kind, OTHER_JSON);
  // DEPTH serves as a length here: a context of 1048576 characters that must come back complete,
  // so a limit on string length would show.
  const std::string long_context(DEPTH, 'x');
  const EnvelopeLine read = read_envelope_line(envelope(long_context));
  EXPECT_EQ(read.kind, ENVELOPE);
  // EXPECT_TRUE reports only the expression when it fails, where EXPECT_EQ would print both
  // strings of a million characters. An absent context compares unequal to the string, so it fails
  // the check without being dereferenced.
  EXPECT_TRUE(read.context == long_context);
  // The quote opened after the colon is never closed, so the string runs to the end of the line
  // and the reader must stop there without finding a value.
  EXPECT_EQ(read_envelope_line(R"({"hookSpecificOutput":")" + long_context).kind, NOT_JSON);
}

// What a host would show: the piece as it stands in the output, or inside a
// JSON string with its escapes decoded, on a line that is one JSON value.
TEST(ShowsTextTest, FindsThePieceAsAHostWouldShowIt) {
  const struct {
    const char* name;
    std::string text;
    // True either way the piece is found, in the raw text or in a decoded string; the row's text
    // settles which of the two is tested.
    bool shown;
  } cases[] = {
      {"empty output", "", false},
      {"plain tag in a log line", "note: <qel-primer> hidden\n", true},
      {"plain tag in the envelope", envelope("<qel-primer>hi") + "\n", true},
      {"tag escaped by an encoder", envelope(R"(\u003cqel-primer\u003ehi)") + "\n", true},
      {"only the opening bracket escaped", envelope(R"(\u003cqel-primer>)"), true},
      {"escaped in upper-case hexadecimal", envelope(R"(\u003Cqel-primer\u003E)"), true},
      {"escaped tag on a CRLF line after noise",
       "log\r\n\r\n" + envelope(R"(\u003cqel-primer\u003e)") + "\r\n", true},
      {"escaped tag in a member name", R"({"\u003cqel-primer\u003e":1})", true},
      {"escaped tag deep in an array", R"([1,{"a":[null,"x\u003cqel-primer\u003e"]}])", true},
      {"escaped tag in a lone string value", R"(  "\u003cqel-primer\u003e"  )", true},
      {"escaped tag on a line with an array written with \", \"",
       R"({"a":[1, 2],"b":"\u003cqel-primer\u003e"})", true},
      {"a slash where the hyphen goes", envelope(R"(\u003cqel\/primer\u003e)"), false},
      {"other escapes around the tag", envelope(R"(\n\t\u003cqel-primer\u003e\"\\)"), true},
      {"escaped tag in upper case", envelope(R"(\u003cQEL-PRIMER\u003e)"), false},
      {"escaped tag split over two strings", R"({"a":"\u003cqel-","b":"primer\u003e"})", false},
      {"escaped tag split by a lone surrogate", envelope(R"(\u003cqel-primer\udc00\u003e)"), false},
      {"escaped tag on a line with two values",
       envelope(R"(\u003cqel-primer\u003e)") + R"({"more":1})", false},
      {"escaped tag on a line with text after it", envelope(R"(\u003cqel-primer\u003e)") + " ok",
       false},
      {"escaped tag in a pretty-printed envelope",
       "{\n  \"hookSpecificOutput\": {\n    \"hookEventName\": \"PreToolUse\",\n"
       "    \"additionalContext\": \"\\u003cqel-primer\\u003e\"\n  }\n}\n",
       false},
      {"escaped tag on a line after one that is not JSON",
       "{oops\n" + envelope(R"(\u003cqel-primer\u003e)") + "\n", true},
      {"escaped tag after a NUL byte", "\0"s + envelope(R"(\u003cqel-primer\u003e)"), false},
      {"escaped tag outside any string", R"({"a":1} \u003cqel-primer\u003e)", false},
  };
  // The row type has no name, so auto is needed to refer to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The piece is the same for all rows and is matched exactly, letter case included: the row
    // with QEL-PRIMER decodes properly and still expects false.
    EXPECT_EQ(shows_text(c.text, "<qel-primer>"), c.shown) << debug_quote(c.text);
  }
}

}  // namespace
}  // namespace harness
