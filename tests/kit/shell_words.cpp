/*
 * Quotes one word at a time for a POSIX shell, for a Windows program's argument parser or for cmd;
 * an empty word becomes a pair of quotes, so that it is not lost.
 */
#include "shell_words.h"

#include <algorithm>
#include <string_view>

namespace kit {

std::string posix_shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string windows_argument(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      // Held back until the next character shows whether a quote follows.
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string cmd_word(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t&|<>^()%!,;=\"'`") == std::string::npos) {
    return word;
  }
  return "\"" + word + "\"";
}

}  // namespace kit
