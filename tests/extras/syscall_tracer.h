// Runs a child under ptrace and stops it at the entry of every system call,
// so that a test can see each call's arguments, kill the child at an exact
// point, or make a call fail with a chosen errno.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace runner {

struct SyscallEntry {
  pid_t pid = 0;             // the traced child
  std::uint64_t number = 0;  // as in <sys/syscall.h>
  std::array<std::uint64_t, 6> args{};
  std::size_t index = 0;  // 1 for the first call after exec
};

// What to do with the call the child is entering.
struct EntryDecision {
  bool kill = false;  // SIGKILL the child now; the call does not run
  int fail_with = 0;  // skip the call and make it return -1 with this errno
};

struct TraceResult {
  int wait_status = 0;
  std::size_t syscalls = 0;          // calls entered after exec
  std::vector<std::string> spawned;  // "fork", "vfork", "exec": the child tried to run a program
  std::string error;                 // a failure of the tracing itself
};

// Whether EntryDecision::fail_with works on this architecture.
bool can_inject_failures();

// Traces `pid`, a child started with ChildRequest::tracer set, until it ends.
// Calls `on_entry` at each system call entry.
TraceResult trace_child(pid_t pid,
                        const std::function<EntryDecision(const SyscallEntry&)>& on_entry);

// Reads a NUL-terminated string from the traced child's memory.
std::string read_child_string(pid_t pid, std::uint64_t address);

// The path a call names, for the calls that name one (open, openat, mkdir,
// mkdirat, rename, renameat, renameat2, unlink, unlinkat, symlink, link,
// linkat: their first path); empty for every other call.
std::string path_argument(const SyscallEntry& entry);

}  // namespace runner
