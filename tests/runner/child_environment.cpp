// The parts of starting a child that are plain text on every system: the
// environment it gets and, for Windows, its command line.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "child_runner.h"
#include "command_line.h"

namespace runner {
namespace {

bool same_name(std::string_view a, std::string_view b, NameCase names) {
  if (names == NameCase::EXACT) return a == b;
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

// The name of an entry. On Windows a name may begin with '=' (the current
// directory of each drive, "=C:=C:\\work"): the separator is the first '='
// after the first character.
std::string_view entry_name(std::string_view entry, NameCase names) {
  const std::size_t from = names == NameCase::IGNORED && !entry.empty() ? 1 : 0;
  return entry.substr(0, entry.find('=', from));
}

}  // namespace

std::vector<std::string> EnvChanges::apply(const std::vector<std::string>& base,
                                           NameCase names) const {
  std::vector<std::string> result;
  for (const std::string& entry : base) {
    const std::string_view name = entry_name(entry, names);
    const bool changed = std::any_of(changes_.begin(), changes_.end(), [&](const auto& change) {
      return same_name(change.first, name, names);
    });
    if (!changed) result.push_back(entry);
  }
  // Each name once, as its last change left it.
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const std::string& name = changes_[i].first;
    const std::optional<std::string>& value = changes_[i].second;
    const bool overridden =
        std::any_of(changes_.begin() + i + 1, changes_.end(),
                    [&](const auto& later) { return same_name(later.first, name, names); });
    if (!overridden && value) result.push_back(name + "=" + *value);
  }
  return result;
}

std::vector<std::string> EnvChanges::apply(char* const* base, NameCase names) const {
  std::vector<std::string> entries;
  for (char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return apply(entries, names);
}

std::string windows_argument(std::string_view argument) {
  // Quoted only when it must be, so that a plain argument reads as typed.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others
    // are literal.
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote they are doubled too, so that it stays one.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += windows_argument(argument);
  }
  return line;
}

}  // namespace runner
