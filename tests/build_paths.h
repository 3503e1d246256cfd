// What a build fixes for an executable of tests/: the tool a build of the
// suite runs, its bounds, and the paths of the programs a test starts. Each
// is defined in a source that the build generates for the executable
// (vrim_build_settings in CMakeLists.txt), so that the files that use them
// compile alike in every build directory and for every build of the suite,
// and ccache shares them. An executable defines only those it uses.
#pragma once

// A build of the suite (and of the kit's programs): the tool it runs ("":
// the vrim beside its own executable), how long one run of it may take,
// how much of each output stream it keeps.
extern const char* const SUITE_TOOL;
extern const long long SUITE_TIME_LIMIT_MS;
extern const long long SUITE_CAPTURE_LIMIT_BYTES;

// Programs and files our tests start or read.
extern const char* const PROBE_EXECUTABLE;
extern const char* const CHURN_EXECUTABLE;
extern const char* const VRIM_BINARY;
extern const char* const LAUNCHER_EXECUTABLE;
extern const char* const FAULT_VRIM;
extern const char* const FAULTY_SUITE;
extern const long long FAULTY_SUITE_TIME_LIMIT_MS;
extern const long long FAULTY_SUITE_CAPTURE_LIMIT_BYTES;
extern const char* const TOOLLESS_SUITE;
extern const char* const TOOL_SLOT;
extern const char* const FAULTY_REPLAY;
extern const char* const FAULTY_REPLAY_BESIDE;
extern const char* const FAULTY_HOST_CONDITIONS;
extern const char* const KIT_PRIMER_SUITE;
extern const char* const CONTRACT_FILE;
extern const char* const JSON_TEST_SUITE_CASES;
