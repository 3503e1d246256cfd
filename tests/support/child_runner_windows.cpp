// The child runner on Windows: CreateProcessW with a command line quoted by
// the rules the child splits it with, an environment block built from this
// process's own, one thread per pipe (anonymous pipes cannot be waited on
// together), and a job object that holds the child and everything it
// starts, so that a deadline or the end of this process kills them all.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "child_runner.h"
#include "command_line.h"
#include "interrupt_cleanup.h"
#include "job_registry.h"
#include "platform.h"
#include "windows_text.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// How often the runner looks at the job while it waits for it to empty.
constexpr std::chrono::milliseconds TICK{10};
// The exit code of a process the runner's job termination killed.
constexpr UINT KILLED_EXIT_CODE = 1;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::mutex& jobs_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<void*>& live_jobs() {
  static std::set<void*> jobs;
  return jobs;
}

DWORD millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// A thread of the runner's own, whose blocking pipe call can be cancelled
// (CancelSynchronousIo needs the thread's handle).
class IoThread {
 public:
  explicit IoThread(std::function<void()> work) : work_(std::move(work)) {
    handle_.reset(::CreateThread(nullptr, 0, &IoThread::start, this, 0, nullptr));
    if (!handle_.valid()) throw_win32("CreateThread");
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { join(); }
  HANDLE handle() const { return handle_.get(); }
  bool wait(DWORD ms) const { return ::WaitForSingleObject(handle_.get(), ms) == WAIT_OBJECT_0; }
  void cancel() const { ::CancelSynchronousIo(handle_.get()); }
  void join() {
    // A call cancelled before it started blocks again: cancel until done.
    while (handle_.valid() && !wait(100)) cancel();
  }

 private:
  static DWORD WINAPI start(void* self) {
    static_cast<IoThread*>(self)->work_();
    return 0;
  }
  std::function<void()> work_;
  Handle handle_;
};

// One output stream: kept up to the limit, counted to its end.
void drain(HANDLE pipe, std::string& kept, std::uint64_t& total, std::size_t limit) {
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
      // The end of the stream (ERROR_BROKEN_PIPE) or a cancelled read; a
      // stream whose read fails otherwise is returned empty.
      const DWORD error = ::GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED) kept.clear();
      return;
    }
    if (n == 0) continue;
    total += n;
    const std::size_t room = limit - std::min(limit, kept.size());
    if (room > 0) kept.append(buffer, std::min<std::size_t>(room, n));
  }
}

// This process's environment as UTF-8 "NAME=value" entries.
std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(from_wide(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// The block CreateProcessW takes: each entry ends in a NUL, the block in
// one more.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += to_wide(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose end `child_end` (the read or the write end) the child
// inherits; the other stays here only.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) throw_win32("CreatePipe");
  Pipe pipe{Handle(read), Handle(write)};
  HANDLE own = child_reads ? write : read;
  if (!::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0)) throw_win32("SetHandleInformation");
  return pipe;
}

// Holds the child's job registered for the interrupt clean-up.
class RegisteredJob {
 public:
  explicit RegisteredJob(HANDLE job) : job_(job) { register_job(job_); }
  ~RegisteredJob() { unregister_job(job_); }
  RegisteredJob(const RegisteredJob&) = delete;
  RegisteredJob& operator=(const RegisteredJob&) = delete;

 private:
  HANDLE job_;
};

DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return 0;
  }
  return info.ActiveProcesses;
}

ChildResult run_once(const ChildRequest& request) {
  if (request.stdout_to == ChildStdout::kDevFull) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "a full device as standard output");
  }
  if (request.stdout_to == ChildStdout::kPipeFullNeverRead) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "a full standard output that is never read");
  }
  if (request.stdin_from != ChildStdin::kPipe || request.input_delay.count() != 0) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "a standard input other than a pipe written at once");
  }
  const auto deadline = Clock::now() + request.time_limit;
  Pipe input = make_pipe(true);
  Pipe output = make_pipe(false);
  Pipe errors = make_pipe(false);

  // The job kills everything in it when its last handle closes: at the
  // deadline, on every way out of this function, and when this process ends.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) throw_win32("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A process of the job that crashes ends at once with its exception code,
  // as a crash of the tool should show, instead of waiting in a debugger or
  // an error report that the job would count as still running.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    throw_win32("SetInformationJobObject");
  }

  std::vector<std::string> arguments{from_wide(request.program.wstring())};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::wstring command_line = to_wide(windows_command_line(arguments));
  std::wstring block = environment_block(request.environment.apply(own_environment()));

  // Only the three standard handles are inherited, so that a child started
  // by another thread at the same time gets none of these pipes.
  HANDLE standard[3] = {input.read.get(), output.write.get(), errors.write.get()};
  if (request.stdout_to == ChildStdout::kClosed) standard[1] = nullptr;
  HANDLE inherited[3];
  std::size_t inherited_count = 0;
  for (HANDLE handle : standard) {
    if (handle != nullptr) inherited[inherited_count++] = handle;
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    throw_win32("InitializeProcThreadAttributeList");
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } list_guard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    throw_win32("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard[0];
  startup.StartupInfo.hStdOutput = standard[1];
  startup.StartupInfo.hStdError = standard[2];
  startup.lpAttributeList = list;

  // Started suspended, so that it is in the job before it can start
  // anything of its own.
  PROCESS_INFORMATION started{};
  const std::wstring program = request.program.wstring();
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                        block.data(), nullptr, &startup.StartupInfo, &started)) {
    throw_win32("CreateProcessW " + from_wide(program));
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), KILLED_EXIT_CODE);
    throw_win32(error, "AssignProcessToJobObject");
  }
  const RegisteredJob registered(job.get());
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    ::TerminateJobObject(job.get(), KILLED_EXIT_CODE);
    throw_win32(error, "ResumeThread");
  }
  thread.reset();
  input.read.reset();
  output.write.reset();
  errors.write.reset();
  if (request.stdout_to != ChildStdout::kPipe) output.read.reset();
  if (request.on_started) request.on_started(started.dwProcessId);

  ChildResult result;
  {
    // A child that stops reading its input only ends this thread's write.
    IoThread writer([&] {
      std::string_view rest = request.input;
      while (!rest.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
        if (!::WriteFile(input.write.get(), rest.data(), chunk, &n, nullptr)) break;
        rest.remove_prefix(n);
      }
      input.write.reset();
    });
    std::vector<std::unique_ptr<IoThread>> readers;
    if (output.read.valid()) {
      readers.push_back(std::make_unique<IoThread>([&] {
        drain(output.read.get(), result.stdout_bytes, result.stdout_total, request.capture_limit);
      }));
    }
    readers.push_back(std::make_unique<IoThread>([&] {
      drain(errors.read.get(), result.stderr_bytes, result.stderr_total, request.capture_limit);
    }));

    const auto kill_all = [&] { ::TerminateJobObject(job.get(), KILLED_EXIT_CODE); };
    bool exited = ::WaitForSingleObject(process.get(), millis_until(deadline)) == WAIT_OBJECT_0;
    if (!exited) {
      result.ending = ChildEnding::kTimedOut;
      kill_all();
      ::WaitForSingleObject(process.get(), INFINITE);
    } else {
      // Nobody is left to read what was not written.
      writer.cancel();
      // The child's answer is complete once its streams have ended; a
      // process of the job that holds one keeps it going to the deadline.
      bool ended = true;
      for (const auto& reader : readers) {
        if (ended) ended = reader->wait(millis_until(deadline));
      }
      if (!ended) {
        result.ending = ChildEnding::kLeftRunning;
        kill_all();
      } else {
        if (request.on_exited) request.on_exited();
        if (request.settle_time) {
          const auto settled = std::min(deadline, Clock::now() + *request.settle_time);
          while (active_processes(job.get()) > 0 && Clock::now() < settled) {
            ::Sleep(static_cast<DWORD>(TICK.count()));
          }
          if (active_processes(job.get()) > 0) {
            result.left_behind = true;
            kill_all();
          }
        }
      }
    }
    // Once the job is killed its processes close their ends; a stream held
    // by a process outside it is cut here.
    for (const auto& reader : readers) {
      if (!reader->wait(1000)) reader->cancel();
      reader->join();
    }
    writer.join();
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) throw_win32("GetExitCodeProcess");
  result.status = ExitStatus::from_exit_code(code);
  return result;
}

}  // namespace

namespace platform {
const bool HAS_TRACER = false;
const bool KILLS_CHILD_WITH_PARENT = true;
const bool COLLECTS_ORPHANS = true;
}  // namespace platform

void register_job(void* job) {
  const std::lock_guard lock(jobs_mutex());
  live_jobs().insert(job);
}

void unregister_job(void* job) {
  const std::lock_guard lock(jobs_mutex());
  live_jobs().erase(job);
}

void terminate_live_jobs() {
  const std::lock_guard lock(jobs_mutex());
  for (void* job : live_jobs()) ::TerminateJobObject(static_cast<HANDLE>(job), KILLED_EXIT_CODE);
  // Termination is asynchronous: wait a moment for the processes to end and
  // let go of their files.
  for (void* job : live_jobs()) {
    for (int i = 0; i < 200 && active_processes(static_cast<HANDLE>(job)) > 0; ++i) ::Sleep(10);
  }
}

ChildResult run_child(const ChildRequest& request) {
  // A child killed by the clean-up after Ctrl-C is no result to act on: the
  // process is about to end.
  const TerminationHold hold;
  return run_once(request);
}

}  // namespace support
