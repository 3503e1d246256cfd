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
// ends with the command's exit code.
//
// The file is read as UTF-16 when it starts with a UTF-16 byte-order mark
// (Windows PowerShell 5.1's `>` writes so), as UTF-8 when it is well-formed
// UTF-8 (with or without a byte-order mark), and otherwise in the code page
// of the launcher's console, or the system's OEM code page where it has
// none (cmd's `echo ... > vrim.cmdline` writes in the console's code page).
//
// While the command runs, it is in a job that the launcher holds: a
// launcher killed or ended by its console's closing takes the command and
// all it started with it. When the command ends by itself, the launcher
// lets what the command left behind run on, as it would without a
// launcher, so that a caller sees it. Ctrl-C and Ctrl-Break reach the
// command, which decides; the launcher ignores them and waits for its end.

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

// The file `path` is, whatever path names it: its volume and its index on
// that volume; false when it cannot be opened.
bool file_identity(const std::wstring& path, DWORD& volume, ULONGLONG& index) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  volume = info.dwVolumeSerialNumber;
  index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return known;
}

// Whether `process` (started, not yet resumed) runs this launcher's own
// file, however the command line spelled it: a short (8.3) folder name, a
// \\?\ path, a name the system's search found beside the launcher.
bool runs_this_launcher(HANDLE process, const std::wstring& self) {
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) return false;
  image.resize(size);
  DWORD own_volume = 0;
  DWORD its_volume = 0;
  ULONGLONG own_index = 0;
  ULONGLONG its_index = 0;
  return file_identity(self, own_volume, own_index) &&
         file_identity(image, its_volume, its_index) && own_volume == its_volume &&
         own_index == its_index;
}

// vrim.cmdline's text, and the encoding it was read in.
struct CommandFile {
  std::wstring text;
  std::wstring encoding;
};

// `bytes` as text in code page `code_page`; false when they are not text in
// it (`strict`: an ill-formed sequence is an error, not U+FFFD).
bool decode(const std::string& bytes, UINT code_page, bool strict, std::wstring& text) {
  text.clear();
  if (bytes.empty()) return true;
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int size = ::MultiByteToWideChar(code_page, flags, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return false;
  text.resize(static_cast<std::size_t>(size));
  return ::MultiByteToWideChar(code_page, flags, bytes.data(), static_cast<int>(bytes.size()),
                               text.data(), size) == size;
}

// `bytes` read as UTF-16 of the given byte order (the mark already taken).
std::wstring utf16(const std::string& bytes, bool big_endian) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text += static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  return text;
}

// The code page that text without a mark is read in when it is not UTF-8:
// the console's, else the system's OEM code page.
UINT console_code_page() {
  const UINT console = ::GetConsoleOutputCP();
  return console != 0 ? console : ::GetOEMCP();
}

// Reads vrim.cmdline at `path` (at most 1 MiB) as text, in the encoding its
// first bytes name (see the top of this file); false when it cannot be read.
bool read_command_file(const std::wstring& path, CommandFile& file, DWORD& error) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0 &&
         bytes.size() < (1u << 20)) {
    bytes.append(buffer, got);
  }
  ::CloseHandle(handle);
  if (bytes.rfind("\xFF\xFE", 0) == 0) {
    file = {utf16(bytes.substr(2), false), L"UTF-16LE"};
  } else if (bytes.rfind("\xFE\xFF", 0) == 0) {
    file = {utf16(bytes.substr(2), true), L"UTF-16BE"};
  } else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
    file.encoding = L"UTF-8";
    if (!decode(bytes.substr(3), CP_UTF8, true, file.text)) {
      decode(bytes.substr(3), CP_UTF8, false, file.text);
      file.encoding = L"UTF-8, with ill-formed bytes";
    }
  } else if (decode(bytes, CP_UTF8, true, file.text)) {
    file.encoding = L"UTF-8";
  } else {
    const UINT code_page = console_code_page();
    decode(bytes, code_page, false, file.text);
    file.encoding = L"code page " + std::to_wstring(code_page);
  }
  return true;
}

// The first line of `text` that holds more than white space, trimmed;
// empty when there is none.
std::wstring first_line(const std::wstring& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring candidate = text.substr(start, end - start);
    const std::size_t first = candidate.find_first_not_of(L" \t\r");
    if (first != std::wstring::npos) {
      const std::size_t last = candidate.find_last_not_of(L" \t\r");
      return candidate.substr(first, last - first + 1);
    }
    start = end + 1;
  }
  return {};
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
  CommandFile content;
  DWORD read_error = 0;
  if (!read_command_file(file, content, read_error)) {
    say(file + L": " + system_message(read_error) +
        L"; write your tool's command line there, for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  // Each message names the encoding the file was read in.
  const std::wstring named = file + L" (read as " + content.encoding + L")";
  const std::wstring written = first_line(content.text);
  // A NUL would end the line where the system reads it, silently.
  if (written.find(L'\0') != std::wstring::npos) {
    say(named +
        L" holds a NUL character; write your tool's command line there as plain text "
        L"(UTF-16 with its byte-order mark, or UTF-8), for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  std::vector<std::wstring> words = words_of(written);
  if (words.empty()) {
    say(named + L" holds no command line; write your tool's there, for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  std::wstring command;
  for (std::wstring& word : words) {
    if (is_relative(word)) {
      const std::wstring beside = folder + L"\\" + word;
      if (::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) word = beside;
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
    say(L"cannot run " + command + L" (from " + named + L"): " + system_message(code));
    return EXIT_NOT_RUN;
  }
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(list);
  // A command line that names this launcher's own file, in whatever
  // spelling, would start it again and again.
  if (runs_this_launcher(started.hProcess, self)) {
    ::TerminateProcess(started.hProcess, EXIT_NOT_RUN);
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    say(named + L" runs this launcher itself (" + words.front() +
        L"); write your tool's command line there, for example: node vrim.js");
    return EXIT_NOT_RUN;
  }
  // While the command runs, it ends with the launcher: a job that kills what
  // it holds once its last handle, the launcher's, is closed. Where the
  // launcher's own job forbids one, the command runs without it.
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
  // The command ended by itself: what it left behind runs on, as it would
  // had the caller started the command directly, and the caller sees it.
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &none, sizeof none);
    ::CloseHandle(job);
  }
  return static_cast<int>(exit_code);
}
