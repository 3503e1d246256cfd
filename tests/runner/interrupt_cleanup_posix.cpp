// The clean-up after a terminating signal (POSIX): interrupt_cleanup.h.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "child_platform_posix.h"
#include "cleanup_gate.h"
#include "interrupt_cleanup.h"
#include "temp_dir.h"

namespace runner {
namespace {

// The signals whose default action ends the process and that another
// process may send. Left alone: SIGPIPE (a reader such as `head` that stops
// reading ends the process quietly), the faults a process raises itself
// (SIGSEGV, SIGABRT, ...), SIGKILL and SIGSTOP, which cannot be caught, and
// any signal this process was started with ignored: under nohup SIGHUP, in
// a shell's background job SIGINT and SIGQUIT must not end it.
sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGXFSZ}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, signal);
  }
  return signals;
}

// Runs on its own thread, in normal thread context: removing a directory
// tree is not async-signal-safe, so it cannot run in a signal handler.
[[noreturn]] void wait_and_clean_up(sigset_t signals) {
  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  close_the_gate();
  platform::kill_children();
  remove_live_temp_dirs();
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // the default action of these signals ends the process
                          // (SIGQUIT, SIGXCPU and SIGXFSZ with a core dump)
}

}  // namespace

void clean_up_on_termination_signals() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Children are waited for: an ignored SIGCHLD, which survives exec,
    // would have the kernel reap them before the runner could.
    ::signal(SIGCHLD, SIG_DFL);
    const sigset_t signals = termination_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
      std::thread(wait_and_clean_up, signals).detach();
    } catch (const std::system_error& error) {
      // No thread to spare (a process limit, little address space): the
      // run goes on without the clean-up, and the signals end it as usual.
      ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
      std::fprintf(stderr,
                   "warning: no clean-up on signals (its thread cannot start: %s); an "
                   "interrupted run may leave its tool and temporary home behind\n",
                   error.code().message().c_str());
      return;
    }
    // A process that returns from main while the clean-up runs must still
    // end by the signal.
    std::atexit(hold_while_terminating);
  });
}

}  // namespace runner
