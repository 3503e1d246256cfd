// vrim: the QEL plugin's command-line tool.

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "fd_io.h"
#include "hook_check.h"
#include "settings.h"
#include "standard_streams.h"

namespace {

constexpr std::string_view USAGE =
    "usage: vrim <command>\n"
    "\n"
    "commands:\n"
    "  hook-check   answer a PreToolUse hook call: reads the hook payload on\n"
    "               standard input and prints the first-run primer when due\n"
    "               (vrim hook-check --help says more)\n"
    "\n"
    "options:\n"
    "  --help       show this text\n"
    "  --version    show the package version\n";

// `text` as one line of bounded length: control characters (a line feed in
// QEL_HOME, say) are written as escapes, and a text whose line would pass
// MAX_LENGTH bytes is cut before the first piece that does not fit, "..."
// marking the cut.
std::string one_line(std::string_view text) {
  constexpr std::size_t MAX_LENGTH = 8192;
  constexpr char HEX[] = "0123456789abcdef";
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    char escaped[4] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
    std::string_view piece(escaped, 4);
    if (byte >= 0x20 && byte != 0x7f) {
      piece = std::string_view(&c, 1);
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    }
    if (line.size() + piece.size() > MAX_LENGTH) {
      line += "...";
      break;
    }
    line += piece;
  }
  return line;
}

// Answers the call within `deadline`; returns what failed, if anything.
std::string answer_hook_call(bool help, vrim::Clock::time_point deadline) {
  // A closed standard stream is reported as the failure to use it, never
  // replaced by a null device silently: a primer nobody can read is not shown.
  const vrim::HookStreams streams = vrim::prepare_standard_streams();
  const vrim::HookSettings settings = vrim::settings_from_environment();
  const vrim::HookOutcome outcome = help ? vrim::hook_check_help(settings, streams, deadline)
                                         : vrim::hook_check(settings, streams, deadline);
  return outcome.error.message();
}

// A hook never blocks the host: whatever fails, it exits 0 with nothing on
// standard output and one line on standard error. One bound holds for the
// whole call, whatever blocks: the lock, the envelope and the error line
// share it, and at the bound the line is dropped rather than waited for.
int run_hook_check(bool help) {
  const auto deadline = vrim::Clock::now() + vrim::HookSettings().patience;
  std::string error;
  try {
    error = answer_hook_call(help, deadline);
  } catch (const std::bad_alloc&) {
    error = "answering the hook call: out of memory";
  } catch (const std::exception& failure) {
    // Any other failure of a library call. The sentinel is recorded last,
    // so a failure here never leaves it recorded without the primer.
    error = std::string("answering the hook call: ") + failure.what();
  } catch (...) {
    error = "answering the hook call: unknown failure";
  }
  if (!error.empty()) {
    // Nothing is left to say if standard error cannot take it in what is
    // left of the call's bound.
    (void)vrim::write_all(vrim::STANDARD_ERROR,
                          "vrim hook-check: " + one_line(vrim::printable_text(error)) + "\n",
                          deadline, "writing to standard error");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  // Extra arguments after hook-check are ignored, but for a request of its
  // usage: the host treats some exit codes as "block the tool call", and a
  // hook must never do that.
  if (command == "hook-check") return run_hook_check(vrim::asks_for_help(argc, argv));
  // Every other answer ends its lines in "\n" too.
  vrim::write_bytes_unchanged();
  if (command == "--help" && argc == 2) {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
    return 0;
  }
  if (command == "--version" && argc == 2) {
    // Only the environment and the build: never the user database.
    std::printf("vrim %s\n", vrim::printable_text(vrim::version_from_environment()).c_str());
    return 0;
  }
  if (command.empty()) {
    std::fputs("vrim: no command given\n", stderr);
  } else {
    std::fprintf(stderr, "vrim: unknown command: %s\n", command.data());
  }
  std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
  return 2;
}
