// The hook-check command: decides whether the primer is due, shows it once
// per version and plugin home, and records that it was shown.
#pragma once

#include <string_view>

#include "backoff.h"
#include "error.h"
#include "settings.h"
#include "standard_streams.h"

namespace vrim {

// What one call did.
struct [[nodiscard]] HookOutcome {
  bool primed = false;  // the primer was written and the sentinel recorded
  Error error;          // the one line to report, if anything failed
};

// Answers one hook call, doing no more than the answer needs:
//   1. Under the echo guard: nothing, on either stream or on disk; a
//      readable input is drained so the host's write does not fail.
//   2. The home is made a full path once (on Windows as the system parses
//      it), and every file of the home is named from it. When the sentinel
//      in the home already records the version, or the home's list of
//      shown versions holds it (another version's call rewrote the
//      sentinel since), the answer is silence whatever the payload says:
//      the input is drained, never examined, and nothing is rewritten.
//   3. A version that could not be recorded so that it compares equal on
//      the next call is refused.
//   4. Only now is the payload read, as JSON, in constant memory; a bad
//      payload or a subagent's call ends here.
//   5. Under the home's lock (decided again there, so that of calls started
//      together exactly one shows the primer) the record is prepared first,
//      up to making sure that it can replace the old sentinel (on Windows a
//      program may hold that open, or it may be read-only); the envelope is
//      written only when that worked, then the record is put in place.
//      Waiting on the lock and on a standard output that nobody reads ends
//      at the call's bound in all, whatever the standard output is; the
//      lock is let go and nothing is recorded then. The sentinel and the
//      list of shown versions are both recorded.
//   The call's bound, `deadline`, is one for the whole call: what is left of
//   it is what the lock and the envelope may wait, and then the error line
//   (main.cpp).
HookOutcome hook_check(const HookSettings& settings, HookStreams streams,
                       Clock::time_point deadline);
// The same with a bound of settings.patience from now.
HookOutcome hook_check(const HookSettings& settings, HookStreams streams);

// Answers `vrim hook-check --help`: the usage on standard output, nothing
// read as a payload (the input is drained, as under the echo guard, unless
// it is a terminal, where nobody writes one), nothing recorded.
HookOutcome hook_check_help(const HookSettings& settings, HookStreams streams,
                            Clock::time_point deadline);
HookOutcome hook_check_help(const HookSettings& settings, HookStreams streams);

// Whether the arguments after "hook-check" (argv[2] on) ask for its usage:
// "--help" or "-h" anywhere among them. Other arguments are ignored.
bool asks_for_help(int argc, const char* const* argv);

// What hook_check_help prints.
inline constexpr std::string_view HOOK_CHECK_USAGE =
    "usage: vrim hook-check\n"
    "\n"
    "Answers a PreToolUse hook call of the agent host: reads the hook payload\n"
    "(one JSON object) on standard input and, on the first call in a plugin\n"
    "home for a package version, prints the first-run primer as a PreToolUse\n"
    "envelope on standard output and records the version in\n"
    "last-seen-version.json. Silent for a subagent's call (a non-empty\n"
    "agent_id) and when VRIM_ECHO_COMMUNE is set. Always exits 0; a failure\n"
    "is one line on standard error.\n"
    "\n"
    "environment:\n"
    "  QEL_HOME                  the plugin home (default: .qel in the user's home)\n"
    "  QEL_OVERRIDE_PKG_VERSION  the package version to record\n"
    "  VRIM_ECHO_COMMUNE         anything but empty or 0: do nothing\n";

}  // namespace vrim
