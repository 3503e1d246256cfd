// What primer-suite asks of the system it runs on: a folder of its own with
// the programs and a vrim that runs the user's command, the program run
// with this process's streams, and its ending passed on. One file per
// system: primer_suite_posix.cpp and primer_suite_windows.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kit::sys {

// What this system's executables end with ("" or ".exe").
extern const char* const EXECUTABLE_SUFFIX;

// `word` as this system's shell reads it back when a user pastes it (a
// POSIX shell; cmd on Windows).
std::string shell_word(const std::string& word);

// The folder the system keeps temporary files in (TMPDIR, else /tmp; on
// Windows GetTempPathW).
std::filesystem::path temporary_folder();

// A new folder under `base`, named `prefix` and six random characters,
// which every user may read and enter and only its owner may change,
// whatever the umask. Throws std::system_error naming `base`.
std::filesystem::path make_folder(const std::filesystem::path& base, std::string_view prefix);

// Puts the file `from` at `to`: a hard link, else (another volume, a file
// system without them) a copy. Throws std::system_error.
void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `folder` belongs to the user this process runs as (on Windows,
// always: the temporary folder is the user's own).
bool owned_by_this_user(const std::filesystem::path& folder);

// This process's id, and whether the process `id` still runs.
std::uint64_t process_id();
bool process_runs(std::uint64_t id);

// Writes into `folder` the vrim that the suite's programs run beside
// themselves: it runs `command` (a program and its arguments, as the user
// typed them) with the arguments it is given appended, in the folder it is
// started from. On POSIX a shell script that execs the command, each word
// quoted; on Windows the launcher from `programs` as vrim.exe, with the
// command in vrim.cmdline (words that name files made full paths). Throws.
void write_tool(const std::filesystem::path& folder, const std::filesystem::path& programs,
                const std::vector<std::string>& command);

// How the program ended.
struct Ending {
  bool by_signal = false;  // POSIX: ended by the signal `code`
  int code = 0;            // its exit code, or the signal
};

// Runs `program` with `arguments`, with this process's standard streams,
// environment and current folder, and waits for it to end. A termination
// signal sent to this process alone is passed on to the program (one sent
// to the process group, as a terminal's Ctrl-C is, reaches it directly);
// this process goes on waiting, so that the program cleans up first. On
// Windows the program ends with this process if this one is killed. Throws
// std::system_error when the program cannot be started.
Ending run(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Ends this process as `ending` says: with the exit code, or by the same
// signal.
[[noreturn]] void end_as(const Ending& ending);

}  // namespace kit::sys
