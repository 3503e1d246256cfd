// vrim-launcher.exe: copied as vrim.exe beside the suite, it runs the
// command line written in vrim.cmdline beside it, so that a tool written
// as a script (Node, Python, a batch file) can be tried on Windows, which
// starts no script in an executable's place.
//
// vrim.cmdline holds one command line, as it would be typed (for example
// `node vrim.js` or `"C:\Program Files\nodejs\node.exe" tool\vrim.js`).
// Each word of it that names a file or folder beside the launcher is
// taken as that full path, so the line works from any current folder. The
// launcher's own arguments are appended as they were given. The command
// gets the launcher's standard streams and environment, and the launcher
// ends with the command's exit code; it stops with the command (a job
// object ends the command when the launcher is killed).

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_NOT_RUN = 127;  // the shells' "command not found"

void say(const std::wstring& text) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  bytes = "vrim-launcher: " + bytes + "\n";
  DWORD written = 0;
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    ::WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

std::wstring system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message =
      length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(code);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return message;
}

// This executable's full path.
std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path;
}

// `path` made full and absolute; itself when that fails.
std::wstring full_path(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return full;
}

// Whether `program`, as the command names it, is this launcher: a copy
// named vrim.exe whose vrim.cmdline says `vrim.exe` would start itself
// again and again.
bool is_this_launcher(const std::wstring& program, const std::wstring& self) {
  const std::wstring full = full_path(program);
  const bool has_extension = full.find_last_of(L'.') != std::wstring::npos &&
                             full.find_last_of(L'.') > full.find_last_of(L"\\/");
  const auto same = [&self](const std::wstring& candidate) {
    return ::CompareStringOrdinal(candidate.c_str(), -1, self.c_str(), -1, TRUE) == CSTR_EQUAL;
  };
  return same(full) || (!has_extension && same(full + L".exe"));
}

// The first line of `path` that holds more than white space, as UTF-8
// text (a byte-order mark skipped), trimmed; false when it cannot be read.
bool read_command_line(const std::wstring& path, std::wstring& line, DWORD& error) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0 &&
         bytes.size() < (1u << 20)) {
    bytes.append(buffer, got);
  }
  ::CloseHandle(file);
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                        size);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring candidate = text.substr(start, end - start);
    const std::size_t first = candidate.find_first_not_of(L" \t\r");
    if (first != std::wstring::npos) {
      const std::size_t last = candidate.find_last_not_of(L" \t\r");
      line = candidate.substr(first, last - first + 1);
      return true;
    }
    start = end + 1;
  }
  line.clear();
  return true;
}

// The words of a command line, as the C runtime splits one.
std::vector<std::wstring> words_of(const std::wstring& line) {
  std::vector<std::wstring> words;
  // An empty line would give this program's own path.
  if (line.empty()) return words;
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
  if (split == nullptr) return words;
  for (int i = 0; i < count; ++i) words.emplace_back(split[i]);
  ::LocalFree(split);
  return words;
}

// `word` quoted so that the C runtime reads it back as it is.
std::wstring quoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

bool is_relative(const std::wstring& word) {
  if (word.size() >= 2 && word[1] == L':') return false;                     // C:\ or C:name
  if (!word.empty() && (word[0] == L'\\' || word[0] == L'/')) return false;  // \x, //server
  return true;
}

// The launcher's own arguments, exactly as its command line holds them:
// what follows the program's name.
std::wstring own_arguments() {
  const wchar_t* line = ::GetCommandLineW();
  // The program's name ends at the closing quote if it starts with one,
  // else at the first blank; no escapes apply to it.
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// Makes `handle` inheritable when it is a handle at all.
HANDLE inheritable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

}  // namespace

int wmain() {
  const std::wstring self = own_path();
  const std::wstring folder = self.substr(0, self.find_last_of(L"\\/"));
  const std::wstring file = folder + L"\\vrim.cmdline";
  std::wstring written;
  DWORD read_error = 0;
  if (!read_command_line(file, written, read_error)) {
    say(file + L": " + system_message(read_error) +
        L"; write your tool's command line there, for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  // A NUL would end the line where the system reads it, silently.
  if (written.find(L'\0') != std::wstring::npos) {
    say(file +
        L" holds a NUL character; write your tool's command line there as plain text, "
        L"for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  std::vector<std::wstring> words = words_of(written);
  if (words.empty()) {
    say(file + L" holds no command line; write your tool's there, for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  std::wstring command;
  for (std::wstring& word : words) {
    const bool program = command.empty();
    if (is_relative(word)) {
      const std::wstring beside = folder + L"\\" + word;
      if (::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES ||
          (program && is_this_launcher(beside, self))) {
        word = beside;
      }
    }
    if (program && is_this_launcher(word, self)) {
      say(file + L" runs this launcher itself (" + word +
          L"); write your tool's command line there, for example: node vrim.js");
      return EXIT_NOT_RUN;
    }
    if (!command.empty()) command += L' ';
    command += quoted(word);
  }
  const std::wstring arguments = own_arguments();
  if (!arguments.empty()) command += L" " + arguments;

  // The standard streams, and only they, are handed on.
  HANDLE streams[3] = {inheritable(::GetStdHandle(STD_INPUT_HANDLE)),
                       inheritable(::GetStdHandle(STD_OUTPUT_HANDLE)),
                       inheritable(::GetStdHandle(STD_ERROR_HANDLE))};
  std::vector<HANDLE> handed;
  for (const HANDLE stream : streams) {
    bool seen = stream == nullptr;
    for (const HANDLE other : handed) seen = seen || other == stream;
    if (!seen) handed.push_back(stream);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!handed.empty() && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                  handed.size() * sizeof(HANDLE), nullptr, nullptr)) {
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, !handed.empty(), flags, nullptr,
                        nullptr, &startup.StartupInfo, &started)) {
    const DWORD code = ::GetLastError();
    say(L"cannot run " + command + L" (from " + file + L"): " + system_message(code));
    return EXIT_NOT_RUN;
  }
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(list);
  // The command ends with the launcher: a job that kills what it holds once
  // its last handle, the launcher's, is closed. Where the launcher's own job
  // forbids one, the command runs without it.
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::AssignProcessToJobObject(job, started.hProcess);
  }
  // Ctrl-C reaches the command as well; the launcher waits for its end.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD exit_code = EXIT_NOT_RUN;
  ::GetExitCodeProcess(started.hProcess, &exit_code);
  ::CloseHandle(started.hProcess);
  return static_cast<int>(exit_code);
}
