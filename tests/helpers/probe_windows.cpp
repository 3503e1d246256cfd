// The probe's system calls on Windows: the wide API, converted to UTF-8.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "probe_io.h"
#include "runner/windows_text.h"

namespace probe {
namespace {

using runner::from_wide;
using runner::to_wide;

// The system's message for `error`, after its number: messages differ
// between Windows and Wine, numbers do not.
std::string reason_of(DWORD error) {
  return "error " + std::to_string(error) + ": " + runner::win32_message(error);
}

}  // namespace

std::string env_or(const char* name, const std::string& fallback) {
  const std::wstring wide_name = to_wide(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return fallback;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return from_wide(value);
}

void set_env(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

bool write_all(Stream stream, std::string_view bytes, std::string& reason) {
  const HANDLE handle =
      ::GetStdHandle(stream == Stream::STANDARD_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      reason = reason_of(::GetLastError());
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

std::string read_input() {
  std::string data;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) &&
         n > 0) {
    data.append(buffer, n);
  }
  return data;
}

void close_standard_streams() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    ::CloseHandle(::GetStdHandle(which));
    ::SetStdHandle(which, nullptr);
  }
}

void wait_forever() {
  for (;;) ::Sleep(INFINITE);
}

void sleep_ms(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

void create_file(const std::string& path) {
  const HANDLE file = ::CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

// Sessions are a POSIX matter: on Windows the job holds what the probe
// starts whatever it asks. Without streams the new process is told so
// outright (invalid standard handles): left to itself, Wine hands it this
// process's standard handles even when nothing is inherited. No console
// either: one made for it would hold this process's streams as long as it
// runs.
std::int64_t start_self(const std::string&, const std::string& mode, bool with_streams, bool) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  set_env("PROBE_MODE", mode);
  std::wstring line = std::wstring(L"\"") + self + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!with_streams) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = INVALID_HANDLE_VALUE;
  }
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, with_streams ? TRUE : FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started)) {
    std::_Exit(70);
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  for (int i = 0; i < argc; ++i) out.push_back(from_wide(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(from_wide(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

void report_platform(nlohmann::json&) {}

void prepare_to_print(bool) {}

bool run_platform_mode(const std::string&) { return false; }

void crash() {
  // The process ends with the exception's code, as under a job that says
  // "die on unhandled exception". Wine ignores that job limit and starts
  // its debugger instead, which takes seconds and runs inside the job, so
  // the filter ends the process itself.
  ::SetUnhandledExceptionFilter(
      [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::_Exit(70);
}

}  // namespace probe
