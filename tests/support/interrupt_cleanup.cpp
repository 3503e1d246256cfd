#include "interrupt_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "descendants.h"
#include "temp_dir.h"

namespace support {
namespace {

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Runs on its own thread, in normal thread context: removing a directory
// tree is not async-signal-safe, so it cannot run in a signal handler.
[[noreturn]] void wait_and_clean_up(sigset_t signals) {
  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  kill_children_of_this_process();
  remove_live_temp_dirs();
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // the default action of these signals ends the process
}

}  // namespace

void clean_up_on_termination_signals() {
  static std::once_flag started;
  std::call_once(started, [] {
    const sigset_t signals = termination_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(wait_and_clean_up, signals).detach();
  });
}

}  // namespace support
