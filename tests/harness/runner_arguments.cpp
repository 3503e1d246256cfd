#include "runner_arguments.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

namespace harness {
namespace {

// The kinds of value GoogleTest's flags take, as far as a wrong one can be
// told from the text.
enum class Kind {
  BOOL,         // none, or 0, 1, true, false
  INT32,        // a whole number that fits 32 bits
  TEXT,         // any text after "="
  COLOR,        // auto, yes, no, and their synonyms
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
    {"also_run_disabled_tests", Kind::BOOL},
    {"break_on_failure", Kind::BOOL},
    {"catch_exceptions", Kind::BOOL},
    {"color", Kind::COLOR},
    {"death_test_style", Kind::DEATH_STYLE},
    {"death_test_use_fork", Kind::BOOL},
    {"fail_fast", Kind::BOOL},
    {"filter", Kind::TEXT},
    {"flagfile", Kind::FLAG_FILE},
    {"list_tests", Kind::BOOL},
    {"output", Kind::OUTPUT},
    {"brief", Kind::BOOL},
    {"print_time", Kind::BOOL},
    {"print_utf8", Kind::BOOL},
    {"random_seed", Kind::INT32},
    {"repeat", Kind::INT32},
    {"recreate_environments_when_repeating", Kind::BOOL},
    {"shuffle", Kind::BOOL},
    {"stack_trace_depth", Kind::INT32},
    {"stream_result_to", Kind::STREAM},
    {"throw_on_failure", Kind::BOOL},
}};

constexpr std::string_view PREFIX = "--gtest_";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](std::string_view word) { return equals_ignoring_case(value, word); });
}

// A whole number as the runner reads one (strtol: white space, a sign and
// leading zeros allowed, the whole text used), within 32 bits. An empty
// value, which strtol would read as 0, is taken for a mistake.
bool is_int32(std::string_view value) {
  if (value.empty()) return false;
  const std::string text(value);
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' && errno != ERANGE &&
         number >= std::numeric_limits<std::int32_t>::min() &&
         number <= std::numeric_limits<std::int32_t>::max();
}

// What a flag's value must be, for the message when it is not.
const char* expected_value(Kind kind) {
  switch (kind) {
    case Kind::BOOL:
      return "0, 1, true or false, or no value";
    case Kind::INT32:
      return "a whole number";
    case Kind::TEXT:
    case Kind::FLAG_FILE:
      return "a text after \"=\"";
    case Kind::COLOR:
      return "auto, yes or no";
    case Kind::DEATH_STYLE:
      return "fast or threadsafe";
    case Kind::OUTPUT:
      return "json or xml, optionally followed by \":\" and a path";
    case Kind::STREAM:
      return "HOST:PORT";
  }
  return "";
}

// Whether `value` (absent: the flag stood without "=") is one of `kind`.
bool valid_value(Kind kind, const std::optional<std::string_view>& value) {
  if (!value) return kind == Kind::BOOL;
  switch (kind) {
    case Kind::BOOL:
      // GoogleTest reads anything but a leading 0, f or F as true: "no"
      // would turn the flag on.
      return one_of(*value, {"0", "1", "true", "false"});
    case Kind::INT32:
      return is_int32(*value);
    case Kind::TEXT:
    case Kind::FLAG_FILE:
      return true;
    case Kind::COLOR:
      return one_of(*value, {"auto", "yes", "no", "true", "false", "t", "f", "1", "0"});
    case Kind::DEATH_STYLE:
      return *value == "fast" || *value == "threadsafe";
    case Kind::OUTPUT: {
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

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// One flag or argument: an error, or absent; `help` and `list` are set when
// it asks for them. A flag file's lines are checked as arguments of their
// own (`in_file`), where a further flag file is not read.
std::optional<std::string> check(std::string_view argument, bool in_file, bool& help, bool& list) {
  if (argument == "--help") {
    help = true;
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
  if (!valid_value(flag->kind, value)) {
    return in_quotes(argument) + ": the value of --gtest_" + std::string(name) + " must be " +
           expected_value(flag->kind);
  }
  if (flag->name == "list_tests") list = !value || one_of(*value, {"1", "true"});
  if (flag->kind != Kind::FLAG_FILE) return std::nullopt;

  // A directory would read as no flags, a pipe could block the run.
  std::error_code error;
  const std::filesystem::path path{std::string(*value)};
  if (!std::filesystem::is_regular_file(path, error)) {
    return in_quotes(argument) + ": the flag file cannot be read: " +
           (error ? error.message() : "it is not a regular file");
  }
  std::ifstream file{path};
  if (!file) {
    return in_quotes(argument) + ": the flag file cannot be read: " + std::strerror(errno);
  }
  // Each line whole, as GoogleTest reads it (a carriage return included).
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    if (std::optional<std::string> error = check(line, true, help, list)) {
      return "in the flag file " + in_quotes(*value) + ": " + *error;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> invalid_runner_arguments(const std::vector<std::string>& arguments) {
  bool help = false;
  bool list = false;
  for (const std::string& argument : arguments) {
    if (std::optional<std::string> error = check(argument, false, help, list)) return error;
  }
  return std::nullopt;
}

bool runs_no_test_by_design(const std::vector<std::string>& arguments) {
  bool help = false;
  bool list = false;
  for (const std::string& argument : arguments) check(argument, false, help, list);
  return help || list;
}

}  // namespace harness
