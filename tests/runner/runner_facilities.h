// What this build's child runner can do, for the tests that need a
// facility: they skip with a reason where it is missing. Which runner a
// build has is chosen in tests/runner/CMakeLists.txt: Linux's own, or the
// portable POSIX fallback (elsewhere, and with VRIM_PORTABLE_POSIX). The
// answers come from the runner's library, so that code asking them compiles
// alike for either runner.
#pragma once

namespace runner {

// A syscall tracer (ptrace): Linux's runner only.
bool has_tracer();
// The child is killed when this process dies (PR_SET_PDEATHSIG; a job
// object on Windows).
bool kills_child_with_parent();
// Every process a child leaves behind comes back to this process, wherever
// it went (a child subreaper; a job object on Windows).
bool collects_orphans();

}  // namespace runner
