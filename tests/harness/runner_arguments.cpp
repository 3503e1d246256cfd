#include "runner_arguments.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "system.h"

namespace harness {
namespace {

// The kinds of value GoogleTest's flags take, as far as a wrong one can be
// told from the text.
enum class Kind {
  YES_NO,       // a yes/no value; on the command line also none
  INT32,        // a whole number that fits 32 bits
  TEXT,         // any text after "="
  COLOR,        // yes, no or auto, in one of their spellings
  DEATH_STYLE,  // fast, threadsafe
  OUTPUT,       // json or xml, optionally ":" and a path
  STREAM,       // host:port
  FLAG_FILE,    // a file of further flags, one a line
};

struct Flag {
  std::string_view name;
  Kind kind;
};

// GoogleTest's flags (1.12), each with its kind; not its internal flag for
// a death test's child, which would make a run of the suite a run of no test.
constexpr std::array<Flag, 21> FLAGS = {{
    {"also_run_disabled_tests", Kind::YES_NO},
    {"break_on_failure", Kind::YES_NO},
    {"catch_exceptions", Kind::YES_NO},
    {"color", Kind::COLOR},
    {"death_test_style", Kind::DEATH_STYLE},
    {"death_test_use_fork", Kind::YES_NO},
    {"fail_fast", Kind::YES_NO},
    {"filter", Kind::TEXT},
    {"flagfile", Kind::FLAG_FILE},
    {"list_tests", Kind::YES_NO},
    {"output", Kind::OUTPUT},
    {"brief", Kind::YES_NO},
    {"print_time", Kind::YES_NO},
    {"print_utf8", Kind::YES_NO},
    {"random_seed", Kind::INT32},
    {"repeat", Kind::INT32},
    {"recreate_environments_when_repeating", Kind::YES_NO},
    {"shuffle", Kind::YES_NO},
    {"stack_trace_depth", Kind::INT32},
    {"stream_result_to", Kind::STREAM},
    {"throw_on_failure", Kind::YES_NO},
}};

constexpr std::string_view PREFIX = "--gtest_";

// Where a value comes from: the runner reads yes/no values by a different
// rule in each.
enum class Source { COMMAND_LINE, ENVIRONMENT };

// A value the runner acts on as its words say, and what it means there.
struct Word {
  std::string_view text;
  std::string_view means;
};

// The yes/no values accepted on the command line (and in a flag file),
// compared ignoring case. The runner reads a value there as false when it
// starts with 0, f or F, and as true otherwise: "no", "off" and "n" would
// turn the flag on, "fish" off. Whole numbers written without leading
// zeros are accepted too, 0 as false and any other as true; a flag without
// a value is true.
constexpr std::array<Word, 9> COMMAND_LINE_YES_NO = {{
    {"1", "true"},
    {"t", "true"},
    {"true", "true"},
    {"y", "true"},
    {"yes", "true"},
    {"on", "true"},
    {"0", "false"},
    {"f", "false"},
    {"false", "false"},
}};

// The yes/no values accepted in a GTEST_<NAME> variable, compared ignoring
// case. The runner reads only exactly 0 there as false: "false", "f",
// "no" and the empty value would turn the flag on. Whole numbers written
// without leading zeros are accepted too, as on the command line.
constexpr std::array<Word, 7> ENVIRONMENT_YES_NO = {{
    {"1", "true"},
    {"t", "true"},
    {"true", "true"},
    {"y", "true"},
    {"yes", "true"},
    {"on", "true"},
    {"0", "false"},
}};

// The colours accepted in either place, compared ignoring case. The
// runner colours its output for yes, true, t and 1, decides by the
// terminal for auto, and colours nothing for any other value: "always"
// and "on" would mean no colour.
constexpr std::array<Word, 11> COLORS = {{
    {"yes", "colour"},
    {"true", "colour"},
    {"t", "colour"},
    {"1", "colour"},
    {"auto", "colour on a terminal"},
    {"no", "no colour"},
    {"false", "no colour"},
    {"f", "no colour"},
    {"0", "no colour"},
    {"never", "no colour"},
    {"off", "no colour"},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

template <std::size_t N>
const Word* find_word(const std::array<Word, N>& words, std::string_view value) {
  const auto found = std::find_if(words.begin(), words.end(), [&](const Word& word) {
    return equals_ignoring_case(word.text, value);
  });
  return found == words.end() ? nullptr : &*found;
}

// The words of `words` that mean `means`, for a message: "1, t, true".
template <std::size_t N>
std::string listed(const std::array<Word, N>& words, std::string_view means) {
  std::string list;
  for (const Word& word : words) {
    if (word.means != means) continue;
    if (!list.empty()) list += ", ";
    list += word.text;
  }
  return list;
}

// Digits without a leading zero, such as 2 or 10 (0 itself is a word of
// the tables).
bool is_plain_number(std::string_view value) {
  return !value.empty() && value.front() != '0' &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the runner makes of yes/no `value` from `source`.
bool runner_reads_as_true(std::string_view value, Source source) {
  if (source == Source::ENVIRONMENT) return value != "0";
  return value.empty() || (value.front() != '0' && value.front() != 'f' && value.front() != 'F');
}

// Whether `value` from `source` is a yes/no value the runner reads as its
// words say.
bool acts_as_written(std::string_view value, Source source) {
  if (is_plain_number(value)) return true;
  const Word* word = source == Source::COMMAND_LINE ? find_word(COMMAND_LINE_YES_NO, value)
                                                    : find_word(ENVIRONMENT_YES_NO, value);
  return word != nullptr && (word->means == "true") == runner_reads_as_true(value, source);
}

std::string_view runner_reads_color(std::string_view value) {
  if (equals_ignoring_case(value, "auto")) return "colour on a terminal";
  for (const std::string_view on : {"yes", "true", "t"}) {
    if (equals_ignoring_case(value, on)) return "colour";
  }
  return value == "1" ? "colour" : "no colour";
}

// The smallest and largest whole numbers the runner takes: those of 32
// bits, but not the C library's own bounds of a long, which it reads as an
// overflow (on Windows a long has 32 bits, so 2147483647 is refused there).
constexpr long long SMALLEST_NUMBER =
    std::max<long long>(INT32_MIN, static_cast<long long>(LONG_MIN) + 1);
constexpr long long LARGEST_NUMBER =
    std::min<long long>(INT32_MAX, static_cast<long long>(LONG_MAX) - 1);

// A whole number as the runner reads one (strtol: white space, a sign and
// leading zeros allowed, the whole text used), within its bounds. An empty
// value, which the runner would read as 0, is taken for a mistake.
bool is_runner_number(std::string_view value) {
  if (value.empty()) return false;
  const std::string text(value);
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && errno != ERANGE && number >= SMALLEST_NUMBER && number <= LARGEST_NUMBER;
}

// `text` in double quotes, each control character escaped so that it
// shows (a carriage return as \r).
std::string in_quotes(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\x";
      quoted += HEX[byte >> 4];
      quoted += HEX[byte & 15];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// What a value of `kind` from `source` must be, for the message when it is not.
std::string expected_value(Kind kind, Source source) {
  switch (kind) {
    case Kind::YES_NO:
      if (source == Source::ENVIRONMENT) {
        return "one of " + listed(ENVIRONMENT_YES_NO, "true") + " or another number (true), " +
               listed(ENVIRONMENT_YES_NO, "false") + " (false)";
      }
      return "one of " + listed(COMMAND_LINE_YES_NO, "true") + " or another number (true), " +
             listed(COMMAND_LINE_YES_NO, "false") + " (false), or no value (true)";
    case Kind::INT32:
      return "a whole number from " + std::to_string(SMALLEST_NUMBER) + " to " +
             std::to_string(LARGEST_NUMBER);
    case Kind::TEXT:
    case Kind::FLAG_FILE:
      return "a text after \"=\"";
    case Kind::COLOR:
      return "one of " + listed(COLORS, "colour") + " (colour), auto (colour on a terminal), " +
             listed(COLORS, "no colour") + " (no colour)";
    case Kind::DEATH_STYLE:
      return "fast or threadsafe";
    case Kind::OUTPUT:
      return "json or xml, optionally followed by \":\" and a path";
    case Kind::STREAM:
      return "HOST:PORT";
  }
  return "";
}

// Whether `value` (absent: the flag stood without "=") is one of `kind`
// that the runner reads as written.
bool valid_value(Kind kind, const std::optional<std::string_view>& value, Source source) {
  if (!value) return kind == Kind::YES_NO;
  switch (kind) {
    case Kind::YES_NO:
      return acts_as_written(*value, source);
    case Kind::INT32:
      return is_runner_number(*value);
    case Kind::TEXT:
    case Kind::FLAG_FILE:
      return true;
    case Kind::COLOR:
      return find_word(COLORS, *value) != nullptr;
    case Kind::DEATH_STYLE:
      return *value == "fast" || *value == "threadsafe";
    case Kind::OUTPUT: {
      // No value in the environment: no report, as written.
      if (source == Source::ENVIRONMENT && value->empty()) return true;
      const std::string_view format = value->substr(0, value->find(':'));
      return format == "json" || format == "xml";
    }
    case Kind::STREAM: {
      // The runner splits at the first colon.
      const std::size_t colon = value->find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      const std::string_view port = value->substr(colon + 1);
      return !port.empty() &&
             std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
  }
  return false;
}

// How the runner would read a refused `value`, where that is what went
// wrong: "; the runner reads this as true".
std::string how_the_runner_reads(Kind kind, std::string_view value, Source source) {
  if (kind == Kind::YES_NO) {
    return "; the runner reads this as " +
           std::string(runner_reads_as_true(value, source) ? "true" : "false");
  }
  if (kind == Kind::COLOR) {
    return "; the runner reads this as " + std::string(runner_reads_color(value));
  }
  return "";
}

// Whether GoogleTest takes `argument` for one of its flags (and shows its
// help when it cannot read it): "--", "-" or "/", then "gtest_" or
// "gtest-", but not its internal flags.
bool looks_like_a_runner_flag(std::string_view argument) {
  for (const std::string_view dashes : {"--", "-", "/"}) {
    if (!argument.starts_with(dashes)) continue;
    const std::string_view rest = argument.substr(dashes.size());
    if (rest.starts_with("gtest_internal_")) return false;
    return rest.starts_with("gtest_") || rest.starts_with("gtest-");
  }
  return false;
}

// What `arguments` ask for that runs no test.
struct Asked {
  bool help = false;
  bool list = false;
};

std::optional<std::string> check(std::string_view argument, bool in_file, Asked& asked);

// The flag file `path` (the value of `argument`): each of its lines as the
// runner reads it, an argument of its own where a further flag file is not
// read.
std::optional<std::string> check_flag_file(std::string_view argument, std::string_view path,
                                           Asked& asked) {
  // A directory would read as no flags, a pipe could block the run.
  std::error_code error;
  const std::filesystem::path file_path{std::string(path)};
  if (!std::filesystem::is_regular_file(file_path, error)) {
    return in_quotes(argument) + ": the flag file cannot be read: " +
           (error ? error.message() : "it is not a regular file");
  }
  // As text, as the runner reads it: on Windows a CR LF line end is read as
  // a line feed alone.
  std::ifstream file{file_path};
  if (!file) {
    return in_quotes(argument) + ": the flag file cannot be read: " + std::strerror(errno);
  }
  const std::string in_file = "in the flag file " + in_quotes(path) + ": ";
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty()) continue;
    // The runner keeps a carriage return as part of the line: a flag would
    // be unknown, a filter would select nothing.
    if (line.back() == '\r') {
      return in_file + "line " + std::to_string(number) + ", " + in_quotes(line) +
             ", ends in a carriage return, which the runner reads as part of it; save the file "
             "with line feeds alone as line ends";
    }
    if (std::optional<std::string> error = check(line, true, asked)) return in_file + *error;
  }
  return std::nullopt;
}

// One flag or argument: an error, or absent; `asked` notes help and the list.
// A flag file's lines are checked as arguments of their own (`in_file`).
std::optional<std::string> check(std::string_view argument, bool in_file, Asked& asked) {
  if (argument == "--help") {
    asked.help = true;
    return std::nullopt;
  }
  if (!argument.starts_with(PREFIX)) {
    if (looks_like_a_runner_flag(argument)) {
      return in_quotes(argument) +
             " is not read by the runner: its flags are written --gtest_<name>";
    }
    return "unexpected argument " + in_quotes(argument) +
           ": the suite takes none of its own, only the runner's flags (a test is chosen "
           "with --gtest_filter=<pattern>)";
  }
  const std::string_view body = argument.substr(PREFIX.size());
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  const std::optional<std::string_view> value =
      equals == std::string_view::npos ? std::nullopt
                                       : std::optional<std::string_view>(body.substr(equals + 1));
  const auto flag = std::find_if(FLAGS.begin(), FLAGS.end(),
                                 [&](const Flag& known) { return known.name == name; });
  if (flag == FLAGS.end() || (in_file && flag->kind == Kind::FLAG_FILE)) {
    return "unknown flag " + in_quotes(std::string(PREFIX) + std::string(name)) +
           " (--help lists the runner's flags)";
  }
  if (!valid_value(flag->kind, value, Source::COMMAND_LINE)) {
    return in_quotes(argument) +
           (value ? how_the_runner_reads(flag->kind, *value, Source::COMMAND_LINE) : "") +
           "; the value of --gtest_" + std::string(name) + " must be " +
           expected_value(flag->kind, Source::COMMAND_LINE);
  }
  if (flag->name == "list_tests")
    asked.list = !value || runner_reads_as_true(*value, Source::COMMAND_LINE);
  if (flag->kind != Kind::FLAG_FILE) return std::nullopt;
  return check_flag_file(argument, *value, asked);
}

// GTEST_<NAME> for flag `name`.
std::string variable_of(std::string_view name) {
  std::string variable = "GTEST_";
  for (const char c : name)
    variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return variable;
}

// The runner's variables: an error, or absent; `asked` notes the list.
std::optional<std::string> check_environment(const EnvironmentLookup& environment, Asked& asked) {
  for (const Flag& flag : FLAGS) {
    const std::string variable = variable_of(flag.name);
    const std::optional<std::string> value = environment(variable);
    if (!value) continue;
    if (flag.kind == Kind::FLAG_FILE) {
      if (value->empty()) continue;
      return "the variable " + variable + "=" + in_quotes(*value) +
             " is never read by the runner: a flag file is named with --gtest_flagfile=<path>";
    }
    if (!valid_value(flag.kind, *value, Source::ENVIRONMENT)) {
      return "the variable " + variable + "=" + in_quotes(*value) +
             how_the_runner_reads(flag.kind, *value, Source::ENVIRONMENT) +
             "; in the environment " + variable + " must be " +
             expected_value(flag.kind, Source::ENVIRONMENT);
    }
    if (flag.name == "list_tests" && runner_reads_as_true(*value, Source::ENVIRONMENT)) {
      asked.list = true;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_variable(const std::string& name) {
  return sys::env_text(name.c_str());
}

std::optional<std::string> invalid_runner_arguments(const std::vector<std::string>& arguments,
                                                    const EnvironmentLookup& environment) {
  Asked asked;
  for (const std::string& argument : arguments) {
    if (std::optional<std::string> error = check(argument, false, asked)) return error;
  }
  return check_environment(environment, asked);
}

bool runs_no_test_by_design(const std::vector<std::string>& arguments,
                            const EnvironmentLookup& environment) {
  Asked asked;
  (void)check_environment(environment, asked);
  for (const std::string& argument : arguments) (void)check(argument, false, asked);
  return asked.help || asked.list;
}

}  // namespace harness
