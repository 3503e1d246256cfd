// vrim: the QEL plugin's command-line tool.

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "hook_check.h"
#include "standard_streams.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vrim <command>\n"
    "\n"
    "commands:\n"
    "  hook-check   answer a PreToolUse hook call: reads the hook payload on\n"
    "               standard input and prints the first-run primer when due\n"
    "\n"
    "options:\n"
    "  --help       show this text\n"
    "  --version    show the package version\n";

// `text` as one line of bounded length: control characters (a line feed in
// QEL_HOME, say) are written as escapes, and an overlong text is cut.
std::string one_line(std::string_view text) {
  constexpr std::size_t kMaxLength = 8192;
  std::string line;
  for (const char c : text) {
    if (line.size() >= kMaxLength) {
      line += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
  return line;
}

// Answers the call; returns what failed, if anything.
std::string answer_hook_call() {
  // A closed standard stream is reported as the failure to use it, never
  // replaced by a null device silently: a primer nobody can read is not shown.
  const vrim::HookStreams streams = vrim::prepare_standard_streams();
  const vrim::HookSettings settings = vrim::settings_from_environment();
  return vrim::hook_check(settings, streams).error.message();
}

// A hook never blocks the host: whatever fails, it exits 0 with nothing on
// standard output and one line on standard error.
int run_hook_check() {
  std::string error;
  try {
    error = answer_hook_call();
  } catch (const std::bad_alloc&) {
    error = "answering the hook call: out of memory";
  } catch (const std::exception& failure) {
    // Any other failure of a library call. The sentinel is recorded last,
    // so a failure here never leaves it recorded without the primer.
    error = std::string("answering the hook call: ") + failure.what();
  } catch (...) {
    error = "answering the hook call: unknown failure";
  }
  if (!error.empty()) std::fprintf(stderr, "vrim hook-check: %s\n", one_line(error).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  // Extra arguments after hook-check are ignored: the host treats some exit
  // codes as "block the tool call", and a hook must never do that.
  if (command == "hook-check") return run_hook_check();
  if (command == "--help" && argc == 2) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (command == "--version" && argc == 2) {
    const std::string version = vrim::package_version(vrim::settings_from_environment());
    std::printf("vrim %s\n", version.c_str());
    return 0;
  }
  if (command.empty()) {
    std::fputs("vrim: no command given\n", stderr);
  } else {
    std::fprintf(stderr, "vrim: unknown command: %s\n", command.data());
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
