// The Windows primitives of primer_suite_system.h.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "primer_suite_system.h"
#include "shell_words.h"

namespace kit::sys {
namespace {

// The system category turns the Windows error code into Windows' own message text, which main
// prints after `what`.
[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Converts UTF-8 to UTF-16 in two calls: the first, given no buffer, only returns the length, the
// second fills the string. The length passed excludes a terminator, so none is counted: the two
// bytes of "é" give a size of 1. Empty text returns early because the API rejects a length of
// zero.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
  return result;
}

}  // namespace

const char* const EXECUTABLE_SUFFIX = ".exe";

std::string shell_word(const std::string& word) { return cmd_word(word); }

std::filesystem::path temporary_folder() { return std::filesystem::temp_directory_path(); }

std::filesystem::path make_folder(const std::filesystem::path& base, std::string_view prefix) {
  constexpr wchar_t LETTERS[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // Only a name already taken leads to another try; any other failure, such as a missing base,
  // throws at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = std::wstring(prefix.begin(), prefix.end());
    // remove_stale_folders recognises a folder by its prefix and exactly six more characters, so
    // this count must match the one there.
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % 36];
    const std::filesystem::path path = base / name;
    // Its rights come from its parent, the user's own temporary folder.
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw_last_error(base.string());
  }
  throw_last_error(base.string());
}

void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Whatever made the link fail, the copy is tried, and its error is the one thrown.
  if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return;
  std::filesystem::copy_file(from, to);
}

bool owned_by_this_user(const std::filesystem::path& folder) {
  std::error_code error;
  // symlink_status does not follow a link, so a symbolic link to a folder gives false and
  // remove_stale_folders passes over it. A path that cannot be read gives false too.
  return std::filesystem::is_directory(std::filesystem::symlink_status(folder, error));
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

bool process_runs(std::uint64_t id) {
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // Access denied means that the process exists but may not be opened, so it counts as running.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so opening it proves
  // nothing without the exit code.
  const bool runs = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return runs;
}

void write_tool(const std::filesystem::path& folder, const std::filesystem::path& programs,
                const std::vector<std::string>& command) {
  link_or_copy(programs / "vrim-launcher.exe", folder / "vrim.exe");
  // The launcher takes a word that names a file beside itself as that file:
  // each word that names a file or folder from here is written in full.
  std::string line;
  for (const std::string& word : command) {
    std::error_code error;
    const std::filesystem::path path(wide(word));
    std::string written = word;
    // In `node dist/vrim.js`, run where only the script exists, `node` stays as typed and the
    // script gets its full path. If the full path cannot be made, the word also stays as typed.
    if (!word.empty() && std::filesystem::exists(path, error)) {
      const std::u8string full = std::filesystem::absolute(path, error).u8string();
      if (!error) written.assign(full.begin(), full.end());
    }
    if (!line.empty()) line += ' ';
    line += windows_argument(written);
  }
  // Binary mode keeps the line end as written; text mode would put a second carriage return before
  // the newline.
  std::ofstream file(folder / "vrim.cmdline", std::ios::binary);
  file << line << "\r\n";
  // Flushing here brings out a failed write, which the destructor would swallow, before any
  // program is started.
  if (!file.flush()) throw std::runtime_error("writing " + (folder / "vrim.cmdline").string());
}

Ending run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string line = windows_argument(program.string());
  for (const std::string& argument : arguments) line += " " + windows_argument(argument);
  // CreateProcessW may write into its command line, so it needs this modifiable buffer.
  std::wstring command = wide(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (const HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION started{};
  // Started suspended, the program can run no code, and so start no process of its own, before it
  // has been put in the job.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &started)) {
    throw_last_error("starting " + program.string());
  }
  // The program ends with this process: a job that kills what it holds
  // once its last handle, this process's, is closed.
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  // Without a job the program still runs; it just no longer ends when this process is killed.
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::AssignProcessToJobObject(job, started.hProcess);
  }
  // Ctrl-C reaches the program, which cleans up; this process waits for it.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::CloseHandle(started.hProcess);
  // Closing the last handle also ends whatever the program left running in the job.
  if (job != nullptr) ::CloseHandle(job);
  // The cast keeps the bits: 0xC0000005 becomes -1073741819 here, and end_as hands the same 32
  // bits back to the system.
  return {false, static_cast<int>(code)};
}

// _Exit runs no destructors and flushes no streams, so the caller removes the folder and flushes
// its output first.
void end_as(const Ending& ending) { std::_Exit(ending.code); }

}  // namespace kit::sys
