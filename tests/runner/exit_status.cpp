// What every system shares of how a child ended; the rest is in
// exit_status_posix.cpp and exit_status_windows.cpp.
#include "exit_status.h"

namespace runner {

bool ExitStatus::success() const { return code() == 0; }

}  // namespace runner
