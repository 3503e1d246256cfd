// How a child ended on POSIX: its exit code, or the signal that ended it.
#include <signal.h>
#include <sys/wait.h>

#include "exit_status.h"

namespace runner {
namespace {

// The abbreviation of a signal's name without "SIG" ("KILL"), or null.
const char* signal_abbreviation(int signal) {
  // Matches by macro because some signal numbers differ between systems; adding an alias such as
  // SIGIOT, which equals SIGABRT, would be a duplicate case and not compile.
  switch (signal) {
    case SIGHUP:
      return "HUP";
    case SIGINT:
      return "INT";
    case SIGQUIT:
      return "QUIT";
    case SIGILL:
      return "ILL";
    case SIGTRAP:
      return "TRAP";
    case SIGABRT:
      return "ABRT";
    case SIGBUS:
      return "BUS";
    case SIGFPE:
      return "FPE";
    case SIGKILL:
      return "KILL";
    case SIGUSR1:
      return "USR1";
    case SIGSEGV:
      return "SEGV";
    case SIGUSR2:
      return "USR2";
    case SIGPIPE:
      return "PIPE";
    case SIGALRM:
      return "ALRM";
    case SIGTERM:
      return "TERM";
    case SIGCHLD:
      return "CHLD";
    case SIGCONT:
      return "CONT";
    case SIGSTOP:
      return "STOP";
    case SIGTSTP:
      return "TSTP";
    case SIGTTIN:
      return "TTIN";
    case SIGTTOU:
      return "TTOU";
    case SIGURG:
      return "URG";
    case SIGXCPU:
      return "XCPU";
    case SIGXFSZ:
      return "XFSZ";
    case SIGVTALRM:
      return "VTALRM";
    case SIGPROF:
      return "PROF";
    case SIGSYS:
      return "SYS";
  }
  // Reached by signals without a case, such as the real-time ones; debug() then prints the number
  // alone.
  return nullptr;
}

}  // namespace

// WEXITSTATUS is meaningful only after WIFEXITED holds, and carries just the low 8 bits: a child
// calling exit(256) reads as 0. A default-constructed status, 0, also reads as exit code 0.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(wait_status_)) return WTERMSIG(wait_status_);
  return std::nullopt;
}

std::string ExitStatus::debug() const {
  if (const auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
  if (const auto sig = signal()) {
    const char* abbrev = signal_abbreviation(*sig);
    std::string text = "signal: " + std::to_string(*sig);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    // WCOREDUMP may be asked only of a status that WIFSIGNALED accepts, hence its place inside
    // this branch.
    if (WCOREDUMP(wait_status_)) text += " (core dumped)";
    return text;
  }
  // Neither exited nor signalled, as for a stopped child: the raw number is printed undecoded.
  return "wait status: " + std::to_string(wait_status_);
}

}  // namespace runner
