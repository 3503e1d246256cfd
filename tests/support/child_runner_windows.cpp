// The child runner on Windows: CreateProcessW with a command line quoted by
// the rules the child splits it with, an environment block built from this
// process's own, a job object that holds the child and everything it starts
// (so that a deadline or the end of this process kills them all), and the
// child's pipes served from this thread by overlapped I/O on named pipes:
// one wait covers the child's exit and every stream, as poll does on POSIX.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "child_runner.h"
#include "command_line.h"
#include "interrupt_cleanup.h"
#include "job_registry.h"
#include "platform.h"
#include "stream_capture.h"
#include "windows_text.h"

// Older headers name the attribute only for newer targets.
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)
#endif

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// How often the runner looks at the job while it waits for it to empty.
constexpr std::chrono::milliseconds TICK{10};
// The exit code of a process the runner's job termination killed.
constexpr UINT KILLED_EXIT_CODE = 1;
// The pipe buffer of a standard output that is filled before the child
// starts: small, so that filling it is quick.
constexpr DWORD FILLED_PIPE_SIZE = 4096;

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

// A pipe between this process and the child: this process's end is a named
// pipe opened for overlapped I/O, the child's end an ordinary inheritable
// handle (a child may not know overlapped I/O).
struct Pipe {
  Handle own;
  Handle child;
};

Pipe make_pipe(bool child_reads, DWORD buffer_size = 0) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\support-child-" +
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
  // on the child's end (filling it, below).
  pipe.child.reset(::CreateFileW(name.c_str(),
                                 child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                                 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child.valid()) throw_win32("CreateFileW " + from_wide(name));
  return pipe;
}

// Fills the pipe behind the child's writing end until a write would wait,
// then lets it wait again, as a host's pipe does; the bytes written.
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

// A file holding `content`, open at its start, that goes away once the
// last handle to it closes: what a host that redirects a file hands over.
Handle input_file(const std::string& content) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) throw_win32("GetTempPathW");
  static std::atomic<unsigned long> serial{0};
  const std::wstring path = std::wstring(folder, length) + L"child-input-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.valid()) throw_win32("CreateFileW " + from_wide(path));
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
    if (!::WriteFile(file.get(), rest.data(), chunk, &n, nullptr)) {
      throw_win32("writing the input file");
    }
    rest.remove_prefix(n);
  }
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) throw_win32("SetFilePointerEx");
  return file;
}

// One end of a pipe of this process with at most one overlapped read or
// write in flight, whose event the run waits on.
class PipeEnd {
 public:
  explicit PipeEnd(Handle handle) : handle_(std::move(handle)) {
    if (!handle_.valid()) return;
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) throw_win32("CreateEventW");
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool open() const { return handle_.valid(); }
  bool busy() const { return busy_; }
  HANDLE event() const { return event_.get(); }

  // Starts a read into the buffer; false when none could start (the
  // stream has ended, or failed_at_start() tells it failed).
  bool start_read() {
    prepare();
    return started(::ReadFile(handle_.get(), buffer_, sizeof buffer_, nullptr, &io_));
  }
  // Starts a write of `data` (at most 1 MiB of it); false when none could
  // start (the reader is gone).
  bool start_write(std::string_view data) {
    prepare();
    const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    return started(::WriteFile(handle_.get(), data.data(), size, nullptr, &io_));
  }
  bool failed_at_start() const { return failed_at_start_; }

  // Whether the operation in flight has finished.
  bool finished() const { return busy_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }
  // What the finished operation moved, or absent when the pipe has ended
  // (`failed` set when it failed otherwise).
  std::optional<DWORD> result(bool& failed) {
    DWORD n = 0;
    busy_ = false;
    if (::GetOverlappedResult(handle_.get(), &io_, &n, TRUE)) return n;
    failed = !is_end(::GetLastError());
    return std::nullopt;
  }
  const char* data() const { return buffer_; }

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

  // Done at once or pending, the event tells when it has finished and the
  // OVERLAPPED holds the result; anything else never started.
  bool started(BOOL done) {
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
      busy_ = true;
      return true;
    }
    failed_at_start_ = !is_end(::GetLastError());
    return false;
  }

  Handle handle_;
  Handle event_;
  OVERLAPPED io_{};
  bool busy_ = false;
  bool failed_at_start_ = false;
  char buffer_[65536];
};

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

// The started child, from its start until its result is complete.
class Run {
 public:
  Run(const ChildRequest& request, HANDLE process, HANDLE job, Handle input, Handle output,
      std::size_t output_filler, Handle errors, std::size_t errors_filler, ChildResult& result)
      : request_(request),
        process_(process),
        job_(job),
        input_(std::move(input)),
        stdout_(std::move(output)),
        stderr_(std::move(errors)),
        pending_(request.input),
        out_{&result.stdout_bytes, &result.stdout_total, request.capture_limit, output_filler},
        err_{&result.stderr_bytes, &result.stderr_total, request.capture_limit, errors_filler},
        result_(result),
        deadline_(Clock::now() + request.time_limit),
        input_at_(Clock::now() + request.input_delay) {
    if (!input_.open()) pending_ = {};
  }

  // Feeds and drains the child until it has exited and its streams have
  // ended, or the deadline passes; then, when asked to, gives what it left
  // behind the settle time to end, and kills what is left.
  void exchange() {
    for (;;) {
      if (!exited_ && ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) exited_ = true;
      if (exited_ && input_.open()) input_.close();  // nobody is left to read it
      const bool input_due = Clock::now() >= input_at_;
      if (input_due && pending_.empty() && !input_.busy()) input_.close();
      keep_streams_busy(input_due);
      const bool complete = exited_ && !stdout_.open() && !stderr_.open();
      if (complete) {
        if (!settle_deadline_) {
          settle_deadline_ =
              std::min(deadline_,
                       Clock::now() + request_.settle_time.value_or(std::chrono::milliseconds(0)));
          if (request_.on_exited) request_.on_exited();
        }
        if (!request_.settle_time || active_processes(job_) == 0) return;
        if (Clock::now() >= *settle_deadline_) {
          result_.left_behind = true;
          kill_all();
          return;
        }
      }
      const Clock::time_point until = complete ? *settle_deadline_ : deadline_;
      if (Clock::now() >= until) {
        result_.ending = exited_ ? ChildEnding::kLeftRunning : ChildEnding::kTimedOut;
        kill_all();
        return;
      }
      HANDLE waits[4];
      DWORD count = 0;
      if (!exited_) waits[count++] = process_;
      for (PipeEnd* end : {&input_, &stdout_, &stderr_}) {
        if (end->busy()) waits[count++] = end->event();
      }
      DWORD timeout = millis_until(until);
      if (complete) timeout = std::min<DWORD>(timeout, static_cast<DWORD>(TICK.count()));
      if (input_.open() && !input_due) timeout = std::min(timeout, millis_until(input_at_));
      if (count == 0) {
        ::Sleep(timeout);
      } else if (::WaitForMultipleObjects(count, waits, FALSE, timeout) == WAIT_FAILED) {
        throw_win32("WaitForMultipleObjects");
      }
      collect();
    }
  }

  void kill_all() {
    ::TerminateJobObject(job_, KILLED_EXIT_CODE);
    // Termination is asynchronous: the killed processes let go of the
    // pipes and the files in the home before the call returns.
    for (int i = 0; i < 200 && active_processes(job_) > 0; ++i) ::Sleep(10);
  }

 private:
  // Starts what should be in flight: the next piece of input once it is
  // due, and a read on each open output stream (a standard output that is
  // never read only once the child has exited).
  void keep_streams_busy(bool input_due) {
    if (input_.open() && input_due && !input_.busy() && !pending_.empty()) {
      if (!input_.start_write(pending_)) input_.close();
    }
    const bool read_stdout = exited_ || request_.stdout_to != ChildStdout::kPipeFullNeverRead;
    if (read_stdout) keep_reading(stdout_, out_);
    if (exited_ || request_.stderr_to == ChildStderr::kPipe) keep_reading(stderr_, err_);
  }

  static void keep_reading(PipeEnd& end, StreamCapture& capture) {
    if (!end.open() || end.busy() || end.start_read()) return;
    if (end.failed_at_start()) capture.fail();
    end.close();
  }

  // Takes in what finished since the last look.
  void collect() {
    bool failed = false;
    if (input_.finished()) {
      const std::optional<DWORD> n = input_.result(failed);
      if (n) {
        pending_.remove_prefix(*n);
        result_.input_written += *n;
      } else {
        input_.close();  // the child stopped reading: its input is dropped
      }
    }
    for (auto [end, capture] : {std::pair{&stdout_, &out_}, std::pair{&stderr_, &err_}}) {
      if (!end->finished()) continue;
      failed = false;
      const std::optional<DWORD> n = end->result(failed);
      if (n) {
        capture->take(end->data(), *n);
      } else {
        if (failed) capture->fail();
        end->close();
      }
    }
  }

  const ChildRequest& request_;
  HANDLE process_;
  HANDLE job_;
  PipeEnd input_;
  PipeEnd stdout_;
  PipeEnd stderr_;
  std::string_view pending_;
  StreamCapture out_;
  StreamCapture err_;
  ChildResult& result_;
  Clock::time_point deadline_;
  Clock::time_point input_at_;
  bool exited_ = false;
  std::optional<Clock::time_point> settle_deadline_;
};

}  // namespace

ChildResult platform::run_once(const ChildRequest& request) {
  Pipe input;
  Handle input_from_file;
  if (request.stdin_from == ChildStdin::kPipe) input = make_pipe(true);
  if (request.stdin_from == ChildStdin::kFile) input_from_file = input_file(request.input);
  const bool filled = request.stdout_to == ChildStdout::kPipeFullNeverRead;
  Pipe output = make_pipe(false, filled ? FILLED_PIPE_SIZE : 0);
  const bool errors_filled = request.stderr_to == ChildStderr::kPipeFullNeverRead;
  Pipe errors = make_pipe(false, errors_filled ? FILLED_PIPE_SIZE : 0);
  const std::size_t output_filler = filled ? fill_pipe(output.child.get()) : 0;
  const std::size_t errors_filler = errors_filled ? fill_pipe(errors.child.get()) : 0;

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
  // by another thread at the same time gets none of these pipes. A missing
  // stream is passed as an invalid handle: a null one would get a console
  // under Wine.
  HANDLE standard[3] = {INVALID_HANDLE_VALUE, output.child.get(), errors.child.get()};
  if (input.child.valid()) standard[0] = input.child.get();
  if (input_from_file.valid()) standard[0] = input_from_file.get();
  if (request.stdout_to == ChildStdout::kClosed) standard[1] = INVALID_HANDLE_VALUE;
  HANDLE inherited[3];
  std::size_t inherited_count = 0;
  for (HANDLE handle : standard) {
    if (handle != INVALID_HANDLE_VALUE) inherited[inherited_count++] = handle;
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
  HANDLE jobs[1] = {job.get()};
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
  const RegisteredJob registered(job.get());
  PROCESS_INFORMATION started{};
  const std::wstring program = request.program.wstring();
  {
    const CleanUpGate gate;
    if (!::CreateProcessW(
            program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
            block.data(), nullptr, &startup.StartupInfo, &started)) {
      throw_win32("CreateProcessW " + from_wide(program));
    }
  }
  Handle process(started.hProcess);
  ::CloseHandle(started.hThread);
  input.child.reset();
  input_from_file.reset();
  output.child.reset();
  errors.child.reset();
  if (request.stdout_to == ChildStdout::kPipeReadClosed ||
      request.stdout_to == ChildStdout::kClosed) {
    output.own.reset();
  }
  if (request.on_started) request.on_started(started.dwProcessId);

  ChildResult result;
  {
    Run run(request, process.get(), job.get(), std::move(input.own), std::move(output.own),
            output_filler, std::move(errors.own), errors_filler, result);
    try {
      run.exchange();
    } catch (...) {
      run.kill_all();
      throw;
    }
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) throw_win32("GetExitCodeProcess");
  result.status = ExitStatus::from_exit_code(code);
  return result;
}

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

}  // namespace support
