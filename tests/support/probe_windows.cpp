// The Windows build of the stand-in child (probe.cpp describes the modes).
// Modes that need a POSIX facility (signals, sessions, umask, limits) are
// left out; "crash" ends with an access violation instead of a signal, and
// a grandchild is this program again, started with an inner mode.
//
//   (unset)       one JSON line on stdout {"argv":[...],"environ":[...],"cwd":"..."},
//                 then reads stdin to its end and writes it back on stderr
//   exit-at-once, flood, flood-and-stall, hang, stall, close-and-stall, print, leave-holder,
//   leave-escaper, leave-late   as in probe.cpp (leave-escaper: the
//                 grandchild closes its standard streams; it cannot leave the
//                 job, whose limits forbid a breakaway)
//   crash         writes through a null pointer (STATUS_ACCESS_VIOLATION)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

std::string env_or(const char* name, const char* fallback) {
  char buffer[32768];
  const DWORD n = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string(fallback);
}

int exit_code() { return std::atoi(env_or("PROBE_EXIT_CODE", "0").c_str()); }

bool write_all(HANDLE handle, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(handle, data.data() + done, static_cast<DWORD>(data.size() - done), &n,
                     nullptr)) {
      return false;
    }
    done += n;
  }
  return true;
}

std::string read_stdin() {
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

[[noreturn]] void wait_forever() {
  for (;;) ::Sleep(INFINITE);
}

// This program again, with PROBE_MODE set to `mode`, inheriting the
// standard handles unless `inherit` is false.
DWORD start_grandchild(const wchar_t* mode, bool inherit) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ::SetEnvironmentVariableW(L"PROBE_MODE", mode);
  std::wstring line = std::wstring(L"\"") + self + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
    std::_Exit(70);
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

void report() {
  nlohmann::json out;
  out["argv"] = nlohmann::json::array();
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  for (int i = 0; i < argc; ++i) out["argv"].push_back(narrow(argv[i]));
  ::LocalFree(argv);
  out["environ"] = nlohmann::json::array();
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    out["environ"].push_back(narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  out["cwd"] = narrow(std::filesystem::current_path().wstring());
  write_all(::GetStdHandle(STD_OUTPUT_HANDLE),
            out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  write_all(::GetStdHandle(STD_ERROR_HANDLE), read_stdin());
}

void flood() {
  std::size_t left = std::strtoull(env_or("PROBE_FLOOD_BYTES", "0").c_str(), nullptr, 10);
  const std::string out_chunk(65536, 'o');
  const std::string err_chunk(65536, 'e');
  while (left > 0) {
    const std::size_t n = left < out_chunk.size() ? left : out_chunk.size();
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), out_chunk.substr(0, n));
    write_all(::GetStdHandle(STD_ERROR_HANDLE), err_chunk.substr(0, n));
    left -= n;
  }
  write_all(::GetStdHandle(STD_OUTPUT_HANDLE), read_stdin());
}

}  // namespace

int main() {
  const std::string mode = env_or("PROBE_MODE", "");
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode.empty()) {
    report();
  } else if (mode == "exit-at-once") {
    write_all(out, "exiting without reading\n");
  } else if (mode == "flood") {
    flood();
  } else if (mode == "hang") {
    const DWORD pid = start_grandchild(L"inner-stall", true);
    write_all(out, "grandchild " + std::to_string(pid) + "\n");
    wait_forever();
  } else if (mode == "stall" || mode == "inner-stall") {
    wait_forever();
  } else if (mode == "flood-and-stall") {
    std::size_t left = std::strtoull(env_or("PROBE_FLOOD_BYTES", "0").c_str(), nullptr, 10);
    const std::string chunk(65536, 'o');
    for (; left > 0; left -= std::min(left, chunk.size())) {
      write_all(out, chunk.substr(0, std::min(left, chunk.size())));
    }
    wait_forever();
  } else if (mode == "close-and-stall") {
    close_standard_streams();
    wait_forever();
  } else if (mode == "print") {
    if (!write_all(out, "printed\n")) {
      write_all(::GetStdHandle(STD_ERROR_HANDLE), "cannot write\n");
      return 1;
    }
  } else if (mode == "leave-holder") {
    const DWORD pid = start_grandchild(L"inner-stall", true);
    write_all(out, "grandchild " + std::to_string(pid) + "\n");
  } else if (mode == "leave-escaper") {
    const DWORD pid = start_grandchild(L"inner-stall", false);
    write_all(out, "grandchild " + std::to_string(pid) + "\n");
  } else if (mode == "leave-late") {
    const DWORD pid = start_grandchild(L"inner-late", false);
    write_all(out, "grandchild " + std::to_string(pid) + "\n");
  } else if (mode == "inner-late") {
    ::Sleep(200);
    const std::string file = env_or("PROBE_FILE", "");
    if (!file.empty()) std::fclose(std::fopen(file.c_str(), "w"));
  } else if (mode == "crash") {
    // The process ends with the exception's code, as under a job that says
    // "die on unhandled exception". Wine ignores that job limit and starts
    // its debugger instead, which takes seconds and runs inside the job, so
    // the filter ends the process itself.
    ::SetUnhandledExceptionFilter(
        [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else {
    write_all(::GetStdHandle(STD_ERROR_HANDLE), "unknown PROBE_MODE " + mode + "\n");
    return 2;
  }
  return exit_code();
}
