#include "cleanup_gate.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace runner {
namespace {

std::atomic<bool> terminating{false};

std::mutex& gate_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never returns: the process is about to end by the signal.
[[noreturn]] void hold_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void close_the_gate() {
  const std::lock_guard lock(gate_mutex());
  terminating = true;
}

void hold_while_terminating() {
  if (terminating) hold_forever();
}

CleanUpGate::CleanUpGate() {
  gate_mutex().lock();
  if (!terminating) return;
  gate_mutex().unlock();
  hold_forever();
}

CleanUpGate::~CleanUpGate() { gate_mutex().unlock(); }

}  // namespace runner
