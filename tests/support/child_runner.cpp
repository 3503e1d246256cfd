// What the runner decides the same way on every system.
#include "child_runner.h"

#include <stdexcept>
#include <string>

#include "interrupt_cleanup.h"
#include "platform.h"

namespace support {

std::optional<std::string> unsupported(const ChildRequest& request) {
  const bool piped =
      request.stdin_from == ChildStdin::kPipe || request.stdin_from == ChildStdin::kPipeNonBlocking;
  if (!piped && request.stdin_from != ChildStdin::kFile && !request.input.empty()) {
    return "input for a child whose standard input is neither a pipe nor a file";
  }
  if (!piped && request.input_delay.count() != 0) {
    return "an input delay for a child whose standard input is no pipe";
  }
  if (request.posix.tracer && !platform::HAS_TRACER) return "a tracer, which this system lacks";
#ifdef _WIN32
  if (request.stdin_from == ChildStdin::kPipeNonBlocking) {
    return "a non-blocking standard input, which only POSIX has";
  }
  if (request.stdin_from == ChildStdin::kDirectory) {
    return "a directory as standard input, which only POSIX has";
  }
  if (request.stdout_to == ChildStdout::kDevFull) return "/dev/full, which only POSIX has";
  if (request.stdout_to == ChildStdout::kFifoFullNeverRead ||
      request.stdout_to == ChildStdout::kSocketFullNeverRead ||
      request.stdout_to == ChildStdout::kTerminalStopped) {
    return "a FIFO, socket or terminal as standard output, which only POSIX hands over";
  }
  if (request.posix.any()) {
    return "a user, umask, limit, signal, terminal or tracer, which only POSIX sets up";
  }
#endif
  return std::nullopt;
}

ChildResult run_child(const ChildRequest& request) {
  if (const std::optional<std::string> why = unsupported(request)) {
    throw std::invalid_argument(*why);
  }
  // A child killed by the clean-up after a terminating signal (Ctrl-C on
  // Windows) is no result to act on: the process is about to end.
  const TerminationHold hold;
  return platform::run_once(request);
}

}  // namespace support
