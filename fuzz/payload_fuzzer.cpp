// libFuzzer target for vrim::PayloadScanner, the streaming reader of the hook
// payload. On every input it must agree with an independent oracle on the two
// things hook-check takes from a payload: whether it is acceptable (one JSON
// object whose top-level `agent_id`, if any, is a string or null), and
// whether it carries a top-level non-empty string `agent_id` (of duplicate
// members the last one wins). It must also give the same verdict however the
// input is split into chunks.
//
// The oracle is a full document parse by nlohmann::json, except where
// nlohmann departs from RFC 8259 or from what the tool must do; those cases
// are decided apart, so the oracle does not share a quirk with the reader:
//   - A NUL byte: never valid JSON (a control character in a string, a stray
//     byte elsewhere). The oracle rejects any input holding one, whatever
//     nlohmann makes of it.
//   - A byte-order mark: nlohmann skips a leading one; RFC 8259 forbids
//     sending one, and the tool rejects it. The oracle rejects it.
//   - Numbers beyond the range of a double (1e400, 400 digits): valid JSON,
//     which nlohmann rejects as "number overflow" because it converts them.
//     The oracle first shrinks every number outside strings to a small one of
//     the same shape (see as_the_tool_reads), so nlohmann judges only the
//     grammar, as the tool does.
//   - Lone UTF-16 surrogate escapes (\ud800 without its low half): valid
//     JSON by the RFC's grammar, which hosts send and the tool accepts;
//     nlohmann rejects them. The oracle first replaces every surrogate
//     escape in a string, paired or not, by \u00e9: something beyond ASCII
//     either way, so what the string means to the tool (a key that is not
//     "agent_id", a value that is not empty) is kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "payload.h"

namespace {

using json = nlohmann::json;

struct Reference {
  bool ok = false;
  bool is_subagent = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether text[at..] is a \u escape of a UTF-16 surrogate (U+D800 to U+DFFF).
bool is_surrogate_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hex_value(text[k]);
    if (digit < 0) return false;
    unit = unit * 16 + digit;
  }
  return unit >= 0xd800 && unit <= 0xdfff;
}

// Rewrites the text so that nlohmann judges it as the tool must: each
// surrogate escape in a string becomes \u00e9, and each number outside
// strings is shrunk so that it cannot overflow, keeping
// whether it is valid: in a run of number characters, the first digit group
// (the integer part) becomes "0" if it was exactly "0", "00" if it started
// with 0 and had more digits (still invalid), else "1"; every later group
// (fraction, exponent) becomes "0". Signs, points and exponent letters are
// kept, so "1.", "1e", "--1" and "01" stay invalid and everything valid
// stays valid. Strings are skipped by their quotes and backslashes; where
// that goes wrong the text is invalid anyway and no digit change mends it.
std::string as_the_tool_reads(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (is_surrogate_escape(text, i)) {
        out += "\\u00e9";
        i += 6;
        continue;
      }
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      out += c;
      ++i;
      continue;
    }
    // A run of number characters.
    bool first_group = true;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '-' || text[i] == '+' ||
                               text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
      if (!is_digit(text[i])) {
        out += text[i++];
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && is_digit(text[end])) ++end;
      if (first_group) {
        out += text[i] != '0' ? "1" : (end - i == 1 ? "0" : "00");
      } else {
        out += '0';
      }
      first_group = false;
      i = end;
    }
  }
  return out;
}

Reference reference_reading(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  if (text.substr(0, 3) == "\xef\xbb\xbf") return {};
  const json document = json::parse(as_the_tool_reads(text), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return {};
  const auto agent = document.find("agent_id");
  if (agent == document.end()) return {true, false};
  if (!agent->is_string() && !agent->is_null()) return {};
  return {true, agent->is_string() && !agent->get_ref<const std::string&>().empty()};
}

[[noreturn]] void report(const char* what, const vrim::PayloadReading& reading,
                         const Reference& reference) {
  std::fprintf(stderr,
               "payload_fuzzer: %s\n  scanner: ok=%d is_subagent=%d error=\"%s\"\n"
               "  oracle: ok=%d is_subagent=%d\n",
               what, reading.ok, reading.is_subagent, reading.error.c_str(), reference.ok,
               reference.is_subagent);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vrim::PayloadReading reading = vrim::read_payload(text);
  const Reference reference = reference_reading(text);

  if (reading.ok != reference.ok)
    report("disagrees on whether the payload is acceptable", reading, reference);
  if (reading.is_subagent != reference.is_subagent) {
    report("disagrees on whether a non-empty string agent_id is present", reading, reference);
  }
  // A rejected payload says why (hook-check prints it); an accepted one has
  // nothing to say.
  if (reading.ok != reading.error.empty())
    report("error text does not match the verdict", reading, reference);

  // The same text in three chunks, split where the input's own bytes say.
  if (size >= 2) {
    const std::size_t first = data[0] % size;
    const std::size_t second = first + (data[size - 1] % (size - first + 1));
    vrim::PayloadScanner scanner;
    (void)scanner.feed(text.substr(0, first));
    (void)scanner.feed(text.substr(first, second - first));
    (void)scanner.feed(text.substr(second));
    const vrim::PayloadReading chunked = scanner.finish();
    if (chunked.ok != reading.ok || chunked.is_subagent != reading.is_subagent ||
        chunked.error != reading.error) {
      report("gives another verdict when fed in chunks", chunked, reference);
    }
  }
  return 0;
}
