// The hook-check command: decides whether the primer is due, shows it once
// per version and plugin home, and records that it was shown.
#pragma once

#include <string>

#include "error.h"
#include "settings.h"

namespace vrim {

// The call's standard streams; -1 for one that was closed when it started.
struct HookStreams {
  int input = -1;
  int output = -1;
};

// What one call did.
struct [[nodiscard]] HookOutcome {
  bool primed = false;  // the primer was written and the sentinel recorded
  Error error;          // the one line to report, if anything failed
};

// Answers one hook call, doing no more than the answer needs:
//   1. Under the echo guard: nothing, on either stream or on disk; a
//      readable input is drained so the host's write does not fail.
//   2. When the sentinel in the home already records the version the
//      answer is silence whatever the payload says: the input is drained,
//      never examined.
//   3. A version that could not be recorded so that it compares equal on
//      the next call is refused.
//   4. Only now is the payload read, as JSON, in constant memory; a bad
//      payload or a subagent's call ends here.
//   5. Under the home's lock (decided again there, so that of calls started
//      together exactly one shows the primer) the record is prepared first;
//      the envelope is written only when that worked, then the record is
//      put in place. Waiting on the lock and on a standard output that
//      nobody reads ends at settings.patience in all.
HookOutcome hook_check(const HookSettings& settings, HookStreams streams);

}  // namespace vrim
