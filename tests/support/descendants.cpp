/*
 * Finds this process's children through /proc and kills them in rounds, because the death of one
 * child can hand its own children to this process. That hand-over needs become_child_subreaper()
 * to have run first.
 */
#include "descendants.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace support {

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_CHILD_SUBREAPER)");
  }
}

std::vector<pid_t> children_of_this_process() {
  // Each thread lists the children it started; re-parented orphans are
  // listed under whichever thread the kernel chose.
  std::vector<pid_t> children;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    std::ifstream list(task->path() / "children");
    pid_t child = 0;
    while (list >> child) children.push_back(child);
  }
  return children;
}

void kill_children_of_this_process() {
  for (int round = 0; round < 1000; ++round) {
    const std::vector<pid_t> children = children_of_this_process();
    if (children.empty()) return;
    // A negative pid signals a whole process group; the second call reaches a child that leads no
    // group.
    for (const pid_t child : children) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
      int status = 0;
      // __WALL also covers children made by clone without SIGCHLD; an interrupted wait is
      // repeated.
      while (::waitpid(child, &status, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace support
