#include "runner_facilities.h"

namespace runner {

#if defined(_WIN32)
// The job object that holds a child kills it with this process and holds
// everything it starts.
bool has_tracer() { return false; }
bool kills_child_with_parent() { return true; }
bool collects_orphans() { return true; }
#elif defined(PRIMER_RUNNER_LINUX)
// ptrace, PR_SET_PDEATHSIG and a child subreaper.
bool has_tracer() { return true; }
bool kills_child_with_parent() { return true; }
bool collects_orphans() { return true; }
#else
bool has_tracer() { return false; }
bool kills_child_with_parent() { return false; }
bool collects_orphans() { return false; }
#endif

}  // namespace runner
