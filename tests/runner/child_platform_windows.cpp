// The Windows primitives of child_platform.h: CreateProcessW with a command
// line quoted by the rules the child splits it with, an environment block
// built from this process's own, a job object that holds the child and
// everything it starts (so that a deadline or the end of this process kills
// them all), and the child's pipes served by overlapped I/O on named pipes:
// one wait covers the child's exit and every stream, as poll does on POSIX.
#include "child_platform_windows.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup_gate.h"
#include "command_line.h"
#include "job_registry.h"
#include "windows_text.h"

// Older headers name the attribute only for newer targets.
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)
#endif

namespace runner::platform {
namespace {

// The exit code of a process the runner's job termination killed.
constexpr UINT KILLED_EXIT_CODE = 1;

std::mutex& jobs_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<void*>& live_jobs() {
  static std::set<void*> jobs;
  return jobs;
}

DWORD millis_until(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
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

DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return 0;
  }
  return info.ActiveProcesses;
}

// Terminates the job and waits a moment for its processes to end:
// termination is asynchronous, and they let go of the pipes and of the
// files in the home only once they have.
void terminate(HANDLE job) {
  ::TerminateJobObject(job, KILLED_EXIT_CODE);
  for (int i = 0; i < 200 && active_processes(job) > 0; ++i) ::Sleep(10);
}

// Holds a child's job registered for the interrupt clean-up.
class RegisteredJob {
 public:
  explicit RegisteredJob(HANDLE job) : job_(job) { register_job(job_); }
  ~RegisteredJob() { unregister_job(job_); }
  RegisteredJob(const RegisteredJob&) = delete;
  RegisteredJob& operator=(const RegisteredJob&) = delete;

 private:
  HANDLE job_;
};

// One end of a pipe of this process with at most one overlapped read or
// write in flight, whose event a wait covers. A finished read's bytes are
// handed out from its buffer.
class PipeEnd {
 public:
  PipeEnd() = default;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  void open(Handle handle) {
    handle_ = std::move(handle);
    if (!handle_.valid()) return;
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) throw_win32("CreateEventW");
  }
  bool is_open() const { return handle_.valid(); }
  bool busy() const { return busy_; }
  HANDLE event() const { return event_.get(); }

  Io read(char* buffer, std::size_t size) {
    if (!handle_.valid()) return {Io::Kind::ENDED};
    if (taken_ == held_ && !finish_read()) return last_;
    const std::size_t bytes = std::min(size, held_ - taken_);
    std::memcpy(buffer, buffer_ + taken_, bytes);
    taken_ += bytes;
    return {Io::Kind::MOVED, bytes};
  }

  // Starts a write of `data` (at most 1 MiB of it) when none is in flight;
  // reports a finished one's bytes.
  Io write(std::string_view data) {
    if (!handle_.valid()) return {Io::Kind::ENDED};
    if (busy_) {
      if (!finished()) return {Io::Kind::PENDING};
      return outcome();
    }
    prepare();
    const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!started(::WriteFile(handle_.get(), data.data(), size, nullptr, &io_))) return last_;
    return {Io::Kind::PENDING};
  }

  // Cancels what is in flight, waits for it to end, and closes the end.
  void close() {
    if (busy_) {
      ::CancelIoEx(handle_.get(), &io_);
      DWORD n = 0;
      ::GetOverlappedResult(handle_.get(), &io_, &n, TRUE);
      busy_ = false;
    }
    handle_.reset();
  }

 private:
  // How a pipe says its other end is gone.
  static bool is_end(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_OPERATION_ABORTED;
  }

  void prepare() {
    io_ = OVERLAPPED{};
    io_.hEvent = event_.get();
  }

  bool finished() const { return ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

  // Done at once or pending, the event tells when it has finished and the
  // OVERLAPPED holds the result; anything else never started.
  bool started(BOOL done) {
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
      busy_ = true;
      return true;
    }
    last_ = {is_end(::GetLastError()) ? Io::Kind::ENDED : Io::Kind::FAILED};
    return false;
  }

  // What the finished operation moved.
  Io outcome() {
    DWORD n = 0;
    busy_ = false;
    if (::GetOverlappedResult(handle_.get(), &io_, &n, TRUE)) return {Io::Kind::MOVED, n};
    return {is_end(::GetLastError()) ? Io::Kind::ENDED : Io::Kind::FAILED};
  }

  // Takes in a finished read, or starts one; true when bytes are held,
  // else last_ tells why not. A read that took nothing (a writer's empty
  // write) is followed by the next at once.
  bool finish_read() {
    for (;;) {
      if (!busy_) {
        prepare();
        if (!started(::ReadFile(handle_.get(), buffer_, sizeof buffer_, nullptr, &io_))) {
          return false;
        }
      }
      if (!finished()) {
        last_ = {Io::Kind::PENDING};
        return false;
      }
      const Io done = outcome();
      if (done.kind != Io::Kind::MOVED) {
        last_ = done;
        return false;
      }
      held_ = done.bytes;
      taken_ = 0;
      if (held_ > 0) return true;
    }
  }

  Handle handle_;
  Handle event_;
  OVERLAPPED io_{};
  bool busy_ = false;
  Io last_;
  std::size_t held_ = 0;
  std::size_t taken_ = 0;
  char buffer_[65536];
};

}  // namespace

class Child {
 public:
  Handle process;
  Handle job;
  DWORD pid = 0;
  PipeEnd ends[STREAM_COUNT];
  std::unique_ptr<RegisteredJob> registered;
  bool finished = false;
};

Pipe make_pipe(bool child_reads, DWORD buffer_size) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\primer-runner-child-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  Pipe pipe;
  pipe.own.reset(::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, buffer_size,
      buffer_size, 0, nullptr));
  if (!pipe.own.valid()) throw_win32("CreateNamedPipeW");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Write access to the attributes too, so that the pipe's mode can be set
  // on the child's end (filling it).
  pipe.child.reset(::CreateFileW(name.c_str(),
                                 child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                                 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child.valid()) throw_win32("CreateFileW " + from_wide(name));
  return pipe;
}

std::size_t fill_pipe(HANDLE child_end) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!::SetNamedPipeHandleState(child_end, &mode, nullptr, nullptr)) {
    throw_win32("SetNamedPipeHandleState PIPE_NOWAIT");
  }
  const std::string block(FILLED_PIPE_SIZE, 'x');
  std::size_t written = 0;
  for (const std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      DWORD n = 0;
      if (!::WriteFile(child_end, block.data(), static_cast<DWORD>(size), &n, nullptr) || n == 0) {
        break;
      }
      written += n;
    }
  }
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  if (!::SetNamedPipeHandleState(child_end, &mode, nullptr, nullptr)) {
    throw_win32("SetNamedPipeHandleState PIPE_WAIT");
  }
  return written;
}

void ChildDeleter::operator()(Child* child) const {
  if (!child->finished) kill_tree(*child);
  delete child;
}

ChildHandle start(const ChildRequest& request, StreamUse& use) {
  SystemStreams streams;
  streams.use = &use;
  // The plain call: a pipe for each standard stream.
  for (const Stream stream : {INPUT, OUTPUT, ERRORS}) {
    Pipe pipe = make_pipe(stream == INPUT);
    streams.child[stream] = std::move(pipe.child);
    streams.own[stream] = std::move(pipe.own);
  }
  if (request.extras) request.extras->make_streams(request, streams);

  // The job kills everything in it when its last handle closes: at the
  // deadline, on every way out, and when this process ends.
  ChildHandle child(new Child);
  child->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!child->job.valid()) throw_win32("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A process of the job that crashes ends at once with its exception code,
  // as a crash of the tool should show, instead of waiting in a debugger or
  // an error report that the job would count as still running.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(child->job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    throw_win32("SetInformationJobObject");
  }

  std::vector<std::string> arguments{from_wide(request.program.wstring())};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::wstring command_line = to_wide(windows_command_line(arguments));
  std::wstring block = environment_block(request.environment.apply(own_environment()));

  // Only the three standard handles are inherited, so that a child started
  // by another thread at the same time gets none of these pipes. A missing
  // stream is passed as an invalid handle: a null one would get a console
  // under Wine.
  HANDLE standard[3];
  HANDLE inherited[3];
  std::size_t inherited_count = 0;
  for (int i = 0; i < 3; ++i) {
    standard[i] = streams.child[i].valid() ? streams.child[i].get() : INVALID_HANDLE_VALUE;
    if (streams.child[i].valid()) inherited[inherited_count++] = streams.child[i].get();
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 2, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 2, 0, &list_size)) {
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
  // The child is made inside its job: there is no moment in which it runs,
  // or waits suspended, outside it.
  HANDLE jobs[1] = {child->job.get()};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs,
                                   nullptr, nullptr)) {
    throw_win32("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard[0];
  startup.StartupInfo.hStdOutput = standard[1];
  startup.StartupInfo.hStdError = standard[2];
  startup.lpAttributeList = list;

  // The job is registered for the clean-up after Ctrl-C before the child
  // exists, and the child is made at the gate: a clean-up that has begun
  // starts no child, and one that begins waits until the child is in its
  // job, which it then terminates.
  child->registered = std::make_unique<RegisteredJob>(child->job.get());
  PROCESS_INFORMATION started{};
  const std::wstring program = request.program.wstring();
  {
    const CleanUpGate gate;
    if (!::CreateProcessW(
            program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
            block.data(), nullptr, &startup.StartupInfo, &started)) {
      child->finished = true;
      throw_win32("CreateProcessW " + from_wide(program));
    }
  }
  child->process.reset(started.hProcess);
  ::CloseHandle(started.hThread);
  child->pid = started.dwProcessId;
  for (Handle& end : streams.child) end.reset();
  for (std::size_t i = 0; i < STREAM_COUNT; ++i) child->ends[i].open(std::move(streams.own[i]));
  return child;
}

ProcessId id(const Child& child) { return child.pid; }

Io read_some(Child& child, Stream stream, char* buffer, std::size_t size) {
  return child.ends[stream].read(buffer, size);
}

Io write_some(Child& child, std::string_view bytes) { return child.ends[INPUT].write(bytes); }

void close(Child& child, Stream stream) { child.ends[stream].close(); }

bool is_open(const Child& child, Stream stream) { return child.ends[stream].is_open(); }

void wait(Child& child, const bool (&watched)[STREAM_COUNT], Clock::time_point until) {
  HANDLE waits[STREAM_COUNT + 1];
  DWORD count = 0;
  if (::WaitForSingleObject(child.process.get(), 0) != WAIT_OBJECT_0) {
    waits[count++] = child.process.get();
  }
  for (std::size_t stream = 0; stream < STREAM_COUNT; ++stream) {
    if (watched[stream] && child.ends[stream].busy()) waits[count++] = child.ends[stream].event();
  }
  const DWORD timeout = millis_until(until);
  if (count == 0) {
    ::Sleep(timeout);
  } else if (::WaitForMultipleObjects(count, waits, FALSE, timeout) == WAIT_FAILED) {
    throw_win32("WaitForMultipleObjects");
  }
}

bool exited(Child& child) { return ::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0; }

bool left_running(Child& child) { return active_processes(child.job.get()) > 0; }

void kill_tree(Child& child) { terminate(child.job.get()); }

ExitStatus finish(Child& child) {
  child.finished = true;
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) throw_win32("GetExitCodeProcess");
  return ExitStatus::from_exit_code(code);
}

}  // namespace runner::platform

namespace runner {

void register_job(void* job) {
  const std::lock_guard lock(platform::jobs_mutex());
  platform::live_jobs().insert(job);
}

void unregister_job(void* job) {
  const std::lock_guard lock(platform::jobs_mutex());
  platform::live_jobs().erase(job);
}

void terminate_live_jobs() {
  const std::lock_guard lock(platform::jobs_mutex());
  for (void* job : platform::live_jobs()) {
    ::TerminateJobObject(static_cast<HANDLE>(job), platform::KILLED_EXIT_CODE);
  }
  for (void* job : platform::live_jobs()) platform::terminate(static_cast<HANDLE>(job));
}

}  // namespace runner
