// The POSIX primitives of fd_io.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "fd_io.h"

namespace vrim::sys {
namespace {

IoResult from_errno(int error) {
  if (error == EINTR) return {Io::INTERRUPTED};
  if (error == EAGAIN || error == EWOULDBLOCK) return {Io::NOT_YET};
  return {Io::FAILED, 0, SystemError::from_errno(error)};
}

void on_alarm(int) {}

timeval to_timeval(Clock::duration duration) {
  const auto micros = std::max<long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count(), 1);
  return {static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
}

// Ends a blocking write at its deadline, whatever the descriptor is: poll
// calls a terminal or a socket writable when it has any room at all, so
// only a signal can end a write that then blocks. SIGALRM is caught without
// SA_RESTART, so the write returns early (EINTR, or the part it wrote), and
// unblocked for the write, whatever mask the host left. The timer fires again
// every 10 ms after the deadline: a signal that came just before the write
// began is followed by one that ends it. Everything is put back afterwards.
class WriteAlarm {
 public:
  explicit WriteAlarm(Clock::time_point deadline) {
    if (deadline == NO_DEADLINE) return;
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &saved_action_);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, &saved_mask_);
    itimerval timer{};
    timer.it_value = to_timeval(deadline - Clock::now());
    timer.it_interval = {0, 10'000};
    ::setitimer(ITIMER_REAL, &timer, &saved_timer_);
    armed_ = true;
  }
  WriteAlarm(const WriteAlarm&) = delete;
  WriteAlarm& operator=(const WriteAlarm&) = delete;
  ~WriteAlarm() {
    if (!armed_) return;
    const int saved_errno = errno;
    ::setitimer(ITIMER_REAL, &saved_timer_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGALRM, &saved_action_, nullptr);
    errno = saved_errno;
  }

 private:
  bool armed_ = false;
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
  itimerval saved_timer_{};
};

}  // namespace

IoResult read_some(int fd, char* buffer, std::size_t size) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n > 0) return {Io::DONE, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::END};
  return from_errno(errno);
}

IoResult write_some(int fd, std::string_view bytes, Clock::time_point deadline) {
  ssize_t n = -1;
  int error = 0;
  {
    const WriteAlarm alarm(deadline);
    n = ::write(fd, bytes.data(), bytes.size());
    error = errno;
  }
  if (n > 0) return {Io::DONE, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::NOT_YET};
  return from_errno(error);
}

Wait wait_ready(int fd, bool for_writing, Clock::time_point deadline, SystemError& error) {
  if (fd < 0) {  // poll would skip it and wait for nothing
    error = SystemError::from_errno(EBADF);
    return Wait::FAILED;
  }
  int timeout_ms = -1;
  if (deadline != NO_DEADLINE) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TIMED_OUT;
    timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
  }
  pollfd entry{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&entry, 1, timeout_ms);
  if (n > 0) return Wait::READY;
  if (n == 0) return Wait::TIMED_OUT;
  if (errno == EINTR) return Wait::INTERRUPTED;
  error = SystemError::from_errno(errno);
  return Wait::FAILED;
}

std::optional<std::uint64_t> room_before_size_limit(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const int flags = ::fcntl(fd, F_GETFL);
  const off_t at = flags != -1 && (flags & O_APPEND) != 0 ? info.st_size : ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return {};
  const auto offset = static_cast<std::uint64_t>(at);
  return limit.rlim_cur > offset ? limit.rlim_cur - offset : 0;
}

void ignore_write_signals() {
  static bool ignored = false;
  if (ignored) return;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  ignored = true;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace vrim::sys
