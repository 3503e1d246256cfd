#include "syscall_tracer.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runner {
namespace {

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

#if defined(__x86_64__)
// Turns the call at its entry into an invalid one (number -1), so that the
// kernel runs nothing.
bool skip_call(pid_t pid) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  regs.orig_rax = static_cast<unsigned long long>(-1);
  return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

// Sets the return value of the call at its exit.
bool set_result(pid_t pid, long result) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  regs.rax = static_cast<unsigned long long>(result);
  return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#else
bool skip_call(pid_t) {
  errno = ENOSYS;
  return false;
}
bool set_result(pid_t, long) {
  errno = ENOSYS;
  return false;
}
#endif

// The child's next stop or its end. Its end is noticed, not reaped: the
// runner reaps it once what it left behind has been dealt with, so that its
// process id (and its group's) is no other's until then.
bool wait_for(pid_t pid, int& status) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) !=
        0) {
      if (errno == EINTR) continue;
      return false;
    }
    switch (info.si_code) {
      case CLD_EXITED:
        status = (info.si_status & 0xff) << 8;
        return true;
      case CLD_KILLED:
        status = info.si_status;
        return true;
      case CLD_DUMPED:
        status = info.si_status | 0x80;
        return true;
      default:
        break;
    }
    // A stop: taken off the queue, as the next wait must see the next
    // event, by a wait for stops alone, so that an end that came meanwhile
    // (a kill) is left for the runner to reap. The status is built as
    // waitpid would report the stop.
    siginfo_t stop{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &stop, WSTOPPED | WNOHANG | __WALL) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stop.si_pid != pid) continue;  // ended meanwhile: the next look sees its end
    status = (stop.si_status << 8) | 0x7f;
    return true;
  }
}

}  // namespace

bool can_inject_failures() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

TraceResult trace_child(pid_t pid,
                        const std::function<EntryDecision(const SyscallEntry&)>& on_entry) {
  TraceResult result;
  int status = 0;
  // A child that called PTRACE_TRACEME stops with SIGTRAP after its exec.
  if (!wait_for(pid, status)) {
    result.error = failed("waitpid");
    return result;
  }
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
    result.wait_status = status;
    result.error = "the child did not stop at its exec";
    return result;
  }
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC;
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
    result.error = failed("ptrace(PTRACE_SETOPTIONS)");
    ::kill(pid, SIGKILL);
    wait_for(pid, status);
    result.wait_status = status;
    return result;
  }

  int pending_errno = 0;  // injected into the exit of the call being skipped
  int deliver = 0;        // a signal to pass on at the next resume
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 && errno != ESRCH) {
      result.error = failed("ptrace(PTRACE_SYSCALL)");
      ::kill(pid, SIGKILL);
    }
    deliver = 0;
    if (!wait_for(pid, status)) {
      result.error = failed("waitpid");
      return result;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      result.wait_status = status;
      return result;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
        result.error = failed("ptrace(PTRACE_GET_SYSCALL_INFO)");
        ::kill(pid, SIGKILL);
        continue;
      }
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        SyscallEntry entry;
        entry.pid = pid;
        entry.number = info.entry.nr;
        for (std::size_t i = 0; i < entry.args.size(); ++i) entry.args[i] = info.entry.args[i];
        entry.index = ++result.syscalls;
        const EntryDecision decision = on_entry(entry);
        if (decision.kill) {
          ::kill(pid, SIGKILL);
        } else if (decision.fail_with != 0) {
          if (skip_call(pid)) {
            pending_errno = decision.fail_with;
          } else {
            result.error = failed("skipping a system call");
            ::kill(pid, SIGKILL);
          }
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && pending_errno != 0) {
        if (!set_result(pid, -static_cast<long>(pending_errno))) {
          result.error = failed("setting a system call's result");
          ::kill(pid, SIGKILL);
        }
        pending_errno = 0;
      }
    } else if (signal == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
        result.spawned.push_back(event == PTRACE_EVENT_FORK ? "fork" : "vfork");
        unsigned long grandchild = 0;
        if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &grandchild) == 0 && grandchild > 0) {
          ::kill(static_cast<pid_t>(grandchild), SIGKILL);
          int ignored;
          wait_for(static_cast<pid_t>(grandchild), ignored);
        }
        ::kill(pid, SIGKILL);
      } else if (event == PTRACE_EVENT_EXEC) {
        result.spawned.push_back("exec");
        ::kill(pid, SIGKILL);
      }
    } else {
      deliver = signal;  // an ordinary signal: let the child have it
    }
  }
}

std::string read_child_string(pid_t pid, std::uint64_t address) {
  std::string text;
  constexpr std::size_t MAX_STRING_LENGTH = 65536;
  while (text.size() < MAX_STRING_LENGTH) {
    // Never cross a page boundary in one read: the next page may be unmapped.
    char chunk[256];
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t to_page_end = page - (address % page);
    const std::size_t want = to_page_end < sizeof chunk ? to_page_end : sizeof chunk;
    iovec local{chunk, want};
    iovec remote{reinterpret_cast<void*>(address), want};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    const void* end = std::memchr(chunk, '\0', got);
    if (end != nullptr) {
      text.append(chunk, static_cast<const char*>(end) - chunk);
      return text;
    }
    text.append(chunk, got);
    address += got;
  }
  return text;
}

std::string path_argument(const SyscallEntry& entry) {
  const pid_t pid = entry.pid;
  switch (entry.number) {
#ifdef SYS_open
    case SYS_open:
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
#ifdef SYS_link
    case SYS_link:
#endif
#ifdef SYS_chmod
    case SYS_chmod:
#endif
      return read_child_string(pid, entry.args[0]);
#ifdef SYS_symlink
    case SYS_symlink:  // symlink(target, linkpath): the path it creates
      return read_child_string(pid, entry.args[1]);
#endif
    case SYS_openat:
    case SYS_mkdirat:
    case SYS_renameat:
#ifdef SYS_renameat2
    case SYS_renameat2:
#endif
    case SYS_unlinkat:
    case SYS_linkat:
    case SYS_fchmodat:
      return read_child_string(pid, entry.args[1]);
    case SYS_symlinkat:
      return read_child_string(pid, entry.args[2]);
    default:
      return {};
  }
}

}  // namespace runner
