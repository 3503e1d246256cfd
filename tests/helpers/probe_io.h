// What the probe (probe.cpp) needs of its system; one file per system,
// probe_posix.cpp and probe_windows.cpp, behind it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

// The value of a variable of this process, or `fallback` when it is unset.
std::string env_or(const char* name, const std::string& fallback);
void set_env(const char* name, const std::string& value);

enum class Stream { STANDARD_OUTPUT, STANDARD_ERROR };
// Writes all of `bytes`; on a failure, false with the system's reason.
bool write_all(Stream stream, std::string_view bytes, std::string& reason);
// Standard input read to its end (empty when there is none).
std::string read_input();
void close_standard_streams();
[[noreturn]] void wait_forever();
void sleep_ms(int ms);
// Creates (or empties) the file at the UTF-8 `path`.
void create_file(const std::string& path);

// Starts this program again (`program` is how it was started) with
// PROBE_MODE set to `mode`, with this process's standard streams or with
// none, and (where sessions exist) in a session of its own. Returns the
// new process's id; ends this process with status 70 when it cannot.
std::int64_t start_self(const std::string& program, const std::string& mode, bool with_streams,
                        bool own_session);

// The command line and the environment as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
std::vector<std::string> environment();
// What only this system can tell about how the probe was started, added
// to its report.
void report_platform(nlohmann::json& report);
// Before a write whose failure is reported: a broken pipe fails the write
// instead of ending the process; with `nonblocking`, standard output is made
// non-blocking (POSIX).
void prepare_to_print(bool nonblocking);
// Runs a mode that only this system has; false when `mode` is none of them.
bool run_platform_mode(const std::string& mode);
// Ends the process by a fault of its own (SIGABRT on POSIX; an access
// violation, STATUS_ACCESS_VIOLATION, on Windows).
[[noreturn]] void crash();

}  // namespace probe
