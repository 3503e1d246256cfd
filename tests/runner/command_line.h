// A Windows command line from an argument list. A Windows program gets one
// string and splits it itself (CommandLineToArgvW, the C runtime): these
// are the rules that split it back into exactly these arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runner {

// One argument: as it is when it holds no space, tab, newline, vertical
// tab or quote and is not empty; else in quotes, with each quote escaped
// and the backslashes before a quote (or before the closing quote) doubled.
std::string windows_argument(std::string_view argument);

// The arguments, each as windows_argument writes it, separated by a space.
// The first is the program's name.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace runner
