// Clean-up for a test process ended by a signal that another process may
// send (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ; on Windows: Ctrl-C, Ctrl-Break, the
// console closing).
#pragma once

namespace runner {

// Blocks those signals and starts a thread that waits for them: removing
// a directory tree is no work for a signal handler. When one arrives, that thread kills every child
// of this process with its process group (and the orphans they leave, where this process is a child
// subreaper), removes every live TempDir, and then ends the process by the same signal with its
// default action, so that whoever started it sees the usual status. Call it before any other thread
// starts (threads inherit the blocked signals; one that did not would die of the signal without
// cleaning up). Calling it again does nothing. On Windows a console control handler does the same:
// it terminates the job object of each running child and removes every live TempDir, then lets the
// system end the process. On POSIX it also sets SIGCHLD to its default: a process started with it
// ignored would have its children reaped by the kernel before the runner waits for them. Where the
// thread cannot start (a process limit), the run goes on without the clean-up: one line on stderr
// says so, and the signals are unblocked again so that they still end the process.
void clean_up_on_termination_signals();

}  // namespace runner
