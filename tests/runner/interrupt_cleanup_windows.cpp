// The clean-up after a console control event (Windows): the primitives of
// interrupt_cleanup.h.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "cleanup_gate.h"
#include "interrupt_cleanup.h"
#include "job_registry.h"
#include "temp_dir.h"

namespace runner {
namespace {

// Runs on a thread the system starts for the event. The job objects would
// kill the children anyway when this process ends; they are killed first
// here so that the temporary directories they hold open can be removed.
BOOL WINAPI on_console_control(DWORD) {
  close_the_gate();
  terminate_live_jobs();
  remove_live_temp_dirs();
  return FALSE;  // the next handler, the system's, ends the process
}

}  // namespace

void clean_up_on_termination_signals() {
  static std::once_flag started;
  std::call_once(started, [] { ::SetConsoleCtrlHandler(on_console_control, TRUE); });
}

}  // namespace runner
