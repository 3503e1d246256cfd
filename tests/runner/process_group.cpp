// Who is in a process group, for the runners that watch a child's group
// (the portable fallback, and Linux where no subreaper may be had). The
// child that leads the group is kept unreaped while it is watched, so the
// group's id is no other's; but a signal of 0 to the group then always
// succeeds, the exited leader counting. So its members are listed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "child_platform_posix.h"

#if defined(__linux__)
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#elif defined(__APPLE__)
#include <libproc.h>

#include <vector>
#endif

namespace runner::platform {

#if defined(__linux__)

// Every process in /proc whose group is `leader`'s, but `leader`.
bool group_has_other_members(pid_t leader) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ::kill(-leader, 0) == 0 || errno == EPERM;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == leader) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* stat = std::fopen(path, "re");
    if (stat == nullptr) continue;  // gone meanwhile
    char line[1024];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are read after its last parenthesis.
    const char* after_name = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (after_name != nullptr &&
        std::sscanf(after_name + 1, " %c %ld %ld", &state, &parent, &group) == 3 &&
        group == leader) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

#elif defined(__APPLE__)

bool group_has_other_members(pid_t leader) {
  std::vector<pid_t> pids(256);
  for (;;) {
    const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(leader), pids.data(),
                                      static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return ::kill(-leader, 0) == 0 || errno == EPERM;
    const std::size_t count = static_cast<std::size_t>(bytes) / sizeof(pid_t);
    if (count < pids.size()) {
      for (std::size_t i = 0; i < count; ++i) {
        if (pids[i] != 0 && pids[i] != leader) return true;
      }
      return false;
    }
    pids.resize(pids.size() * 2);
  }
}

#else

// Without a listing, a signal of 0 to the group, which may count the
// exited leader: the group is then waited for to its settle time, and
// killed, as one with members left.
bool group_has_other_members(pid_t leader) { return ::kill(-leader, 0) == 0 || errno == EPERM; }

#endif

}  // namespace runner::platform
