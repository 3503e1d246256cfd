// The gate between the clean-up after a terminating signal
// (interrupt_cleanup.h) and what it undoes: starting or reaping a child,
// making a temporary directory. Held by those; closed by the clean-up
// before it takes stock.
#pragma once

#include <atomic>

namespace runner {

// Held while a child is started or reaped and while a TempDir is made. The
// clean-up closes it before it takes stock: from then on no child starts,
// no child is reaped (so every process id it signals is still that
// child's, and every process group one of its own) and no directory is
// made. A thread that meets the closed gate never goes on: the process is
// about to end by the signal.
class CleanUpGate {
 public:
  CleanUpGate();
  ~CleanUpGate();
  CleanUpGate(const CleanUpGate&) = delete;
  CleanUpGate& operator=(const CleanUpGate&) = delete;
};

// Closes the gate, once and for all, waiting for a thread inside it: the
// clean-up's first step.
void close_the_gate();

// Never returns once the gate is closed: the process is about to end by the
// signal. Called where a thread would otherwise go on with what the
// clean-up undid (a child killed under it) or end the process first (exit).
void hold_while_terminating();

// Calls hold_while_terminating when its scope ends, however it is left.
class TerminationHold {
 public:
  TerminationHold() = default;
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
  ~TerminationHold() { hold_while_terminating(); }
};

}  // namespace runner
