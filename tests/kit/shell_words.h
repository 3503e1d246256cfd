// Words written so that a shell or a program's command line reads them back
// exactly as they are, whatever characters they hold.
#pragma once

#include <string>

namespace kit {

// `word` for a POSIX shell: as it is when it holds only characters no
// shell treats specially, else in single quotes (a single quote written
// '\''), a line end included.
std::string posix_shell_word(const std::string& word);

// `word` as the C runtime's command-line parser (CommandLineToArgvW) reads
// it back: in double quotes when it holds a blank or a quote, backslashes
// doubled before a quote.
std::string windows_argument(const std::string& word);

// `word` for cmd typed at its prompt: in double quotes when it holds a blank
// or one of cmd's own characters (a Windows path holds no double quote).
std::string cmd_word(const std::string& word);

}  // namespace kit
