#include "envelope_reader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text.h"

// Each line is read by a validating scanner of our own rather than by a
// JSON library. The reader must decide as the host's parser does, and the
// libraries at hand decide differently on valid JSON: nlohmann/json takes a
// NUL byte for the end of input (so "{...}\0junk" parses), and rejects both a
// lone surrogate escape and a number beyond the range of a double, through
// its SAX interface as well; building a document for a line also costs
// memory in proportion to its nesting (close to 1 GiB for 12 MiB of "[").
// The scanner checks the RFC 8259 grammar in one pass, keeps one bit per open
// container, and decodes only the few strings the envelope is made of.

namespace harness {
namespace {

constexpr std::string_view HOOK_SPECIFIC_OUTPUT = "hookSpecificOutput";
constexpr std::string_view HOOK_EVENT_NAME = "hookEventName";
constexpr std::string_view ADDITIONAL_CONTEXT = "additionalContext";
constexpr std::string_view PRE_TOOL_USE = "PreToolUse";
// Keys and the event name are decoded only this far: any longer text is
// none of the names above.
constexpr std::size_t NAME_LIMIT = 32;

// What the value about to be read is to the envelope.
enum class Role { NONE, HOOK_SPECIFIC_OUTPUT, EVENT_NAME, CONTEXT };

// Writes code point `c` (at most U+10FFFF, no surrogate) as UTF-8 into `out`;
// returns the number of bytes.
std::size_t encode_utf8(char32_t c, char (&out)[4]) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (c < 0x80) {
    out[0] = byte(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = byte(0xC0 | (c >> 6));
    out[1] = byte(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = byte(0xE0 | (c >> 12));
    out[1] = byte(0x80 | ((c >> 6) & 0x3F));
    out[2] = byte(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (c >> 18));
  out[1] = byte(0x80 | ((c >> 12) & 0x3F));
  out[2] = byte(0x80 | ((c >> 6) & 0x3F));
  out[3] = byte(0x80 | (c & 0x3F));
  return 4;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where a string's decoded text goes: nowhere, or into `text` as long as it
// stays within `limit` bytes (`overflowed` tells when it did not); and,
// whole, into `whole` when a search needs every string's text.
struct Sink {
  std::string* text = nullptr;
  std::size_t limit = 0;
  bool overflowed = false;
  std::string* whole = nullptr;

  void append(std::string_view piece) {
    if (whole != nullptr) whole->append(piece);
    if (text == nullptr || overflowed) return;
    if (text->size() + piece.size() > limit) {
      overflowed = true;
      return;
    }
    text->append(piece);
  }
  void append(char32_t c) {
    char encoded[4];
    append(std::string_view(encoded, encode_utf8(c, encoded)));
  }
};

// Reads lines one at a time; one scanner serves many lines, so that its
// buffers are allocated once.
class LineScanner {
 public:
  // With a non-empty `needle`, every string of a line is decoded whole and
  // searched for it, member names included (found_needle tells).
  explicit LineScanner(std::string_view needle = {}) : needle_(needle) {}

  // Whether the last line read held the needle in one of its strings. Only
  // meaningful when that line was JSON: a line that is not JSON shows no
  // string to a host.
  bool found_needle() const { return found_needle_; }

  EnvelopeLine read(std::string_view line) {
    line_ = line;
    found_needle_ = false;
    pos_ = 0;
    open_.clear();
    pending_ = Role::NONE;
    in_output_ = false;
    output_is_object_ = false;
    event_matches_ = false;
    context_is_string_ = false;
    context_.clear();
    EnvelopeLine result;
    if (!value_then_end()) return result;
    if (!output_is_object_ || !event_matches_) {
      result.kind = LineKind::OTHER_JSON;
      return result;
    }
    result.kind = LineKind::ENVELOPE;
    if (context_is_string_) result.context = std::move(context_);
    return result;
  }

 private:
  bool at_end() const { return pos_ >= line_.size(); }
  char peek() const { return line_[pos_]; }

  void skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  // The grammar of one JSON text: white space, a value, white space, and
  // nothing after. Containers are walked with an explicit stack of their
  // kinds (true for an object), so nesting costs one bit per level and never
  // deepens the call stack.
  bool value_then_end() {
    for (;;) {
      // A value starts here, after any white space: at the start of the
      // line, after "[", ":" or a comma.
      skip_white_space();
      if (at_end()) return false;
      const Role role = pending_;
      pending_ = Role::NONE;
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        const bool object = c == '{';
        open_container(object, role);
        skip_white_space();
        if (take(object ? '}' : ']')) {
          close_container();
        } else if (object) {
          if (!member_name()) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string_value(role)) return false;
      } else {
        if (!scalar()) return false;
        not_a_string(role);
      }
      // A value ended here: what follows depends on the container it is in.
      for (;;) {
        skip_white_space();
        if (open_.empty()) return at_end();
        const bool object = open_.back();
        if (take(',')) {
          if (object && !member_name()) return false;
          break;
        }
        if (!take(object ? '}' : ']')) return false;
        close_container();
      }
    }
  }

  void open_container(bool object, Role role) {
    open_.push_back(object);
    if (role == Role::HOOK_SPECIFIC_OUTPUT) output_is_object_ = object;
    not_a_string(role);
    // The one object whose members make the envelope is the value of
    // hookSpecificOutput at the second level; any other container opened
    // there is not it.
    if (open_.size() == 2) in_output_ = object && role == Role::HOOK_SPECIFIC_OUTPUT;
  }

  void close_container() { open_.pop_back(); }

  // After "{" or ",", in an object: a member's name, white space and ":".
  // Names are decoded where they matter: at the top level and in the
  // hookSpecificOutput object.
  bool member_name() {
    skip_white_space();
    if (!take('"')) return false;
    const std::size_t depth = open_.size();
    const bool wanted = depth == 1 || (depth == 2 && in_output_);
    name_.clear();
    Sink sink{wanted ? &name_ : nullptr, NAME_LIMIT};
    if (!string_body(sink)) return false;
    skip_white_space();
    if (!take(':')) return false;
    skip_white_space();
    if (!wanted || sink.overflowed) return true;
    if (depth == 1 && name_ == HOOK_SPECIFIC_OUTPUT) {
      // A later member of the same name replaces an earlier one whole.
      pending_ = Role::HOOK_SPECIFIC_OUTPUT;
      output_is_object_ = false;
      event_matches_ = false;
      context_is_string_ = false;
      context_.clear();
    } else if (depth == 2 && name_ == HOOK_EVENT_NAME) {
      pending_ = Role::EVENT_NAME;
    } else if (depth == 2 && name_ == ADDITIONAL_CONTEXT) {
      pending_ = Role::CONTEXT;
    }
    return true;
  }

  // A value of another kind than a string where the envelope wants one.
  void not_a_string(Role role) {
    if (role == Role::EVENT_NAME) event_matches_ = false;
    if (role == Role::CONTEXT) {
      context_is_string_ = false;
      context_.clear();
    }
  }

  bool string_value(Role role) {
    ++pos_;  // the opening quote
    if (role == Role::EVENT_NAME) {
      name_.clear();
      Sink sink{&name_, NAME_LIMIT};
      if (!string_body(sink)) return false;
      event_matches_ = !sink.overflowed && name_ == PRE_TOOL_USE;
      return true;
    }
    if (role == Role::CONTEXT) {
      context_.clear();
      Sink sink{&context_, line_.size()};
      if (!string_body(sink)) return false;
      context_is_string_ = true;
      return true;
    }
    if (role == Role::HOOK_SPECIFIC_OUTPUT) output_is_object_ = false;
    Sink nowhere;
    return string_body(nowhere);
  }

  // The rest of a string after its opening quote, up to and with its
  // closing quote. Its text, escapes decoded, goes to `sink`, and is
  // searched for the needle when there is one.
  bool string_body(Sink& sink) {
    if (needle_.empty() || found_needle_) return string_text(sink);
    decoded_.clear();
    sink.whole = &decoded_;
    if (!string_text(sink)) return false;
    found_needle_ = decoded_.find(needle_) != std::string::npos;
    return true;
  }

  bool string_text(Sink& sink) {
    for (;;) {
      // Runs of plain ASCII are the common case: copy them at once.
      const std::size_t start = pos_;
      while (!at_end()) {
        const auto byte = static_cast<std::uint8_t>(peek());
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
        ++pos_;
      }
      sink.append(line_.substr(start, pos_ - start));
      if (at_end()) return false;
      const auto byte = static_cast<std::uint8_t>(peek());
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return false;  // raw control characters, NUL among them
      if (byte == '\\') {
        if (!escape(sink)) return false;
        continue;
      }
      const std::size_t length = utf8_sequence_length(line_.substr(pos_));
      if (length == 0) return false;
      sink.append(line_.substr(pos_, length));
      pos_ += length;
    }
  }

  // Four hex digits at `at`, or -1.
  long code_unit_at(std::size_t at) const {
    if (at > line_.size() || line_.size() - at < 4) return -1;
    long unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hex_digit(line_[at + i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // A backslash escape. A surrogate escape that is not half of a pair decodes
  // as U+FFFD, as a lossy decoder turns a lone surrogate into one; the escape
  // after an unpaired high surrogate is read on its own.
  bool escape(Sink& sink) {
    ++pos_;  // the backslash
    if (at_end()) return false;
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        sink.append(std::string_view(&c, 1));
        return true;
      case 'b':
        sink.append(std::string_view("\b"));
        return true;
      case 'f':
        sink.append(std::string_view("\f"));
        return true;
      case 'n':
        sink.append(std::string_view("\n"));
        return true;
      case 'r':
        sink.append(std::string_view("\r"));
        return true;
      case 't':
        sink.append(std::string_view("\t"));
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const long unit = code_unit_at(pos_);
    if (unit < 0) return false;
    pos_ += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const bool escape_follows =
          line_.size() - pos_ >= 2 && line_[pos_] == '\\' && line_[pos_ + 1] == 'u';
      const long low = escape_follows ? code_unit_at(pos_ + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        sink.append(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      } else {
        sink.append(REPLACEMENT_CHARACTER);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      sink.append(REPLACEMENT_CHARACTER);
    } else {
      sink.append(static_cast<char32_t>(unit));
    }
    return true;
  }

  // A number, true, false or null. A number is checked against the grammar
  // only; its value is never computed, so no range can reject it.
  bool scalar() {
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (line_.substr(pos_, literal.size()) == literal) {
        pos_ += literal.size();
        return true;
      }
    }
    take('-');
    if (take('0')) {
      // no further digits after a leading zero
    } else if (!at_end() && is_digit(peek()) && peek() != '0') {
      digits();
    } else {
      return false;
    }
    if (take('.') && digits() == 0) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (digits() == 0) return false;
    }
    return true;
  }

  std::size_t digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    return pos_ - start;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  std::vector<bool> open_;  // the open containers, innermost last; true for an object
  Role pending_ = Role::NONE;
  bool in_output_ = false;  // inside the hookSpecificOutput object that counts
  bool output_is_object_ = false;
  bool event_matches_ = false;
  bool context_is_string_ = false;
  std::string context_;
  std::string name_;
  std::string_view needle_;
  bool found_needle_ = false;
  std::string decoded_;  // the string being searched for the needle
};

}  // namespace

EnvelopeLine read_envelope_line(std::string_view line) { return LineScanner().read(line); }

std::optional<std::string> extract_additional_context(std::string_view stdout_text) {
  LineScanner scanner;
  std::string_view rest = stdout_text;
  while (const std::optional<std::string_view> next = next_line(rest)) {
    if (is_blank(*next)) continue;
    EnvelopeLine read = scanner.read(*next);
    if (read.kind == LineKind::ENVELOPE) return std::move(read.context);
  }
  return std::nullopt;
}

bool shows_text(std::string_view stdout_text, std::string_view piece) {
  if (stdout_text.find(piece) != std::string_view::npos) return true;
  if (piece.empty()) return true;
  LineScanner scanner(piece);
  std::string_view rest = stdout_text;
  while (const std::optional<std::string_view> next = next_line(rest)) {
    if (is_blank(*next)) continue;
    if (scanner.read(*next).kind != LineKind::NOT_JSON && scanner.found_needle()) return true;
  }
  return false;
}

}  // namespace harness
