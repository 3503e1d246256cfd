// What this build's child runner can do, for the tests that need a
// facility: they skip with a reason where it is missing. Which runner a
// build has is chosen in tests/support/CMakeLists.txt (SUPPORT_RUNNER_LINUX
// for Linux's own; the portable POSIX fallback elsewhere and with
// VRIM_PORTABLE_POSIX).
#pragma once

namespace support {

#if defined(_WIN32)
// The job object that holds a child kills it with this process and holds
// everything it starts.
inline constexpr bool HAS_TRACER = false;
inline constexpr bool KILLS_CHILD_WITH_PARENT = true;
inline constexpr bool COLLECTS_ORPHANS = true;
#elif defined(SUPPORT_RUNNER_LINUX)
// ptrace, PR_SET_PDEATHSIG and a child subreaper.
inline constexpr bool HAS_TRACER = true;
inline constexpr bool KILLS_CHILD_WITH_PARENT = true;
inline constexpr bool COLLECTS_ORPHANS = true;
#else
inline constexpr bool HAS_TRACER = false;
inline constexpr bool KILLS_CHILD_WITH_PARENT = false;
inline constexpr bool COLLECTS_ORPHANS = false;
#endif

}  // namespace support
