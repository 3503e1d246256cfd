// What the observer linked into the faulty build of the suite offers the
// test that runs that build.
#pragma once

namespace suite_observer {

// When set, names a file to which the observer appends, after each test of
// each iteration, one JSON line: {"iteration": <n>, "test": "<name>",
// "failures": ["<file>:<line>\n<message>", ...]}. GoogleTest's own JSON
// report holds only the last iteration of a repeated run.
inline constexpr const char* OUTCOME_LOG_VARIABLE = "PRIMER_SUITE_OUTCOMES";

}  // namespace suite_observer
