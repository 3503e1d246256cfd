// The Windows side of child_extras.h: a standard input from a file or none,
// a standard output whose reader left or that is missing, and output
// streams filled up and never read. What only POSIX sets up is refused.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "child_extras.h"
#include "runner/child_platform_windows.h"
#include "runner/windows_text.h"

namespace runner {
namespace {

using platform::Handle;

// A file holding `content`, open at its start, that goes away once the
// last handle to it closes: what a host that redirects a file hands over.
Handle input_file(const std::string& content) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) throw_win32("GetTempPathW");
  static std::atomic<unsigned long> serial{0};
  const std::wstring path = std::wstring(folder, length) + L"child-input-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.valid()) throw_win32("CreateFileW " + from_wide(path));
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
    if (!::WriteFile(file.get(), rest.data(), chunk, &n, nullptr)) {
      throw_win32("writing the input file");
    }
    rest.remove_prefix(n);
  }
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) throw_win32("SetFilePointerEx");
  return file;
}

void no_stream(platform::SystemStreams& streams, platform::Stream stream) {
  streams.own[stream].reset();
  streams.use->use[stream] = platform::Use::NONE;
}

// A pipe for `stream` filled up before the child starts and read only once
// it has exited.
void leave_unread(platform::SystemStreams& streams, platform::Stream stream) {
  platform::Pipe pipe = platform::make_pipe(false, platform::FILLED_PIPE_SIZE);
  streams.use->filler[stream] = platform::fill_pipe(pipe.child.get());
  streams.use->use[stream] = platform::Use::AFTER_EXIT;
  streams.child[stream] = std::move(pipe.child);
  streams.own[stream] = std::move(pipe.own);
}

}  // namespace

std::optional<std::string> ChildExtras::unsupported(const ChildRequest& request) const {
  const bool piped = stdin_from == ChildStdin::PIPE;
  if (!piped && stdin_from != ChildStdin::FILE && !request.input.empty()) {
    return "input for a child whose standard input is neither a pipe nor a file";
  }
  if (!piped && input_delay.count() != 0) {
    return "an input delay for a child whose standard input is no pipe";
  }
  if (stdin_from == ChildStdin::PIPE_NON_BLOCKING) {
    return "a non-blocking standard input, which only POSIX has";
  }
  if (stdin_from == ChildStdin::DIRECTORY) {
    return "a directory as standard input, which only POSIX has";
  }
  if (stdout_to == ChildStdout::DEV_FULL) return "/dev/full, which only POSIX has";
  if (stdout_to == ChildStdout::FIFO_FULL_NEVER_READ ||
      stdout_to == ChildStdout::SOCKET_FULL_NEVER_READ ||
      stdout_to == ChildStdout::TERMINAL_STOPPED) {
    return "a FIFO, socket or terminal as standard output, which only POSIX hands over";
  }
  if (posix.any()) {
    return "a user, umask, limit, signal, terminal or tracer, which only POSIX sets up";
  }
  return std::nullopt;
}

void ChildExtras::make_streams(const ChildRequest& request,
                               platform::SystemStreams& streams) const {
  if (stdin_from == ChildStdin::FILE) {
    streams.child[platform::INPUT] = input_file(request.input);
    no_stream(streams, platform::INPUT);
  } else if (stdin_from == ChildStdin::CLOSED) {
    streams.child[platform::INPUT].reset();
    no_stream(streams, platform::INPUT);
  }
  if (stdout_to == ChildStdout::PIPE_READ_CLOSED) {
    no_stream(streams, platform::OUTPUT);
  } else if (stdout_to == ChildStdout::CLOSED) {
    streams.child[platform::OUTPUT].reset();
    no_stream(streams, platform::OUTPUT);
  } else if (stdout_to == ChildStdout::PIPE_FULL_NEVER_READ) {
    leave_unread(streams, platform::OUTPUT);
  }
  if (stderr_to == ChildStderr::PIPE_FULL_NEVER_READ) leave_unread(streams, platform::ERRORS);
}

bool ChildExtras::traced() const { return false; }

void ChildExtras::trace(ProcessId) const {}

bool ChildExtras::tick(ProcessId) { return false; }

}  // namespace runner
