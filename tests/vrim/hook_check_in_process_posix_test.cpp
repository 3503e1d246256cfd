// hook_check's behaviour where it rests on POSIX facilities: the user
// database, file modes and the umask, PATH_MAX, a non-blocking standard
// input and a directory given as one, standard output as a terminal, a
// socket or a FIFO nobody reads, signals and a file-size limit. What every
// platform shares is in hook_check_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "environment.h"
#include "extras/long_path.h"
#include "vrim/hook_check_fixture.h"

namespace vrim {
namespace {

using vrim_tests::HookCheckTest;
using vrim_tests::MAIN_AGENT_PAYLOAD;
using vrim_tests::path_to_utf8;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using runner::make_path_of_length;

TEST(HookSettingsTest, UserDatabaseIsAskedOnlyWithoutQelHomeAndHome) {
  const char* saved_home = std::getenv("HOME");
  const char* saved_qel = std::getenv("QEL_HOME");
  const std::string home = saved_home ? saved_home : "", qel = saved_qel ? saved_qel : "";
  ::setenv("HOME", "", 1);
  ::unsetenv("QEL_HOME");
  const HookSettings fallback = settings_from_environment();
  ::setenv("HOME", "/somewhere", 1);
  const HookSettings with_home = settings_from_environment();
  saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
  if (saved_qel) ::setenv("QEL_HOME", qel.c_str(), 1);
  // This process's user has a database entry (root in the test machines).
  EXPECT_FALSE(fallback.user_db_home.empty());
  ASSERT_TRUE(plugin_home(fallback).has_value());
  EXPECT_EQ(*plugin_home(fallback), (fs::path(fallback.user_db_home) / ".qel").string());
  EXPECT_EQ(with_home.user_db_home, "");
}

TEST_F(HookCheckTest, EchoGuardIsSilentWithAClosedOrUnreadableInput) {
  settings_.echo_commune = "1";
  settings_.qel_home = (home_.path() / "never").string();
  const UniqueFd directory(::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const int in : {-1, directory.get()}) {
    const HookOutcome outcome = hook_check(settings_, {in, -1});
    EXPECT_FALSE(outcome.primed);
    EXPECT_EQ(outcome.error.message(), "") << "input " << in;
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(HookCheckTest, MissingHomeIsCreatedPrivately) {
  settings_.qel_home = (home_.path() / "a" / "b").string();
  std::string out;
  EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed);
  struct stat info {};
  ASSERT_EQ(::stat(settings_.qel_home.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_TRUE(fs::exists(fs::path(settings_.qel_home) / SENTINEL_FILE_NAME));
}

// A home whose path leaves room for the lock's name but not for the
// temporary sentinel's: the record cannot be prepared, so nothing is shown.
TEST_F(HookCheckTest, RecordThatCannotBePreparedShowsNothing) {
  // PATH_MAX counts the final NUL; the temporary name is 33 bytes, the
  // lock's 22.
  const fs::path deep = make_path_of_length(home_.path(), PATH_MAX - 1 - 33 + 2);
  ASSERT_TRUE(fs::is_directory(deep));
  settings_.qel_home = deep.string();
  std::string out;
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("creating a temporary sentinel"), std::string::npos)
      << outcome.error.message();
  EXPECT_NE(outcome.error.message().find("File name too long"), std::string::npos);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(lock_free());
}

// The host made standard input non-blocking and writes the payload a moment
// after starting the hook: the call waits for it.
TEST_F(HookCheckTest, NonBlockingInputIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // pipe + fcntl: macOS has no pipe2
  UniqueFd read_end(fds[0]);
  for (const int fd : fds) {
    ASSERT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  }
  std::thread host([write_fd = fds[1]] {
    std::this_thread::sleep_for(50ms);
    const std::string half = R"({"session_id":)";
    (void)!::write(write_fd, half.data(), half.size());
    std::this_thread::sleep_for(50ms);
    (void)!::write(write_fd, "\"s\"}", 4);
    ::close(write_fd);
  });
  const fs::path capture = scratch_.path() / "stdout";
  UniqueFd out(::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const HookOutcome outcome = hook_check(settings_, {read_end.get(), out.get()});
  host.join();
  EXPECT_EQ(outcome.error.message(), "");
  EXPECT_TRUE(outcome.primed);
}

TEST_F(HookCheckTest, UnreadableInputIsReportedWhenThePrimerIsDue) {
  const UniqueFd directory(::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const HookOutcome outcome = hook_check(settings_, {directory.get(), -1});
  EXPECT_EQ(outcome.error.message(), "reading standard input: Is a directory");
  EXPECT_FALSE(sentinel_exists());
}

// An end of a stream that nobody reads, filled so that the call's write
// blocks, and whatever keeps its other end open. Filled through a
// non-blocking descriptor of its own; the call gets a blocking one, as
// most hosts leave it.
struct StuckOutput {
  UniqueFd write_end;  // what the call writes to
  UniqueFd others[2];  // kept open, never read
};

// Writes to `fd` (non-blocking) until it takes not one byte more, also a
// moment later: a terminal moves what it holds on to its reader's side in
// the background, which makes room again for a while.
void fill(int fd) {
  const std::string filler(512, 'x');
  for (bool took = true; took;) {
    took = false;
    while (::write(fd, filler.data(), filler.size()) > 0) took = true;
    while (::write(fd, "x", 1) > 0) took = true;
    std::this_thread::sleep_for(20ms);
  }
}

UniqueFd reopen_non_blocking(const char* path) {
  return UniqueFd(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// A pseudo-terminal whose master nobody reads.
StuckOutput terminal() {
  StuckOutput stuck;
  stuck.others[0] = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!stuck.others[0].valid() || ::grantpt(stuck.others[0].get()) != 0 ||
      ::unlockpt(stuck.others[0].get()) != 0) {
    return {};
  }
  const char* name = ::ptsname(stuck.others[0].get());
  stuck.write_end = UniqueFd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  // Raw: no line discipline between the bytes written and the master.
  termios mode{};
  ::tcgetattr(stuck.write_end.get(), &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(stuck.write_end.get(), TCSANOW, &mode);
  stuck.others[1] = reopen_non_blocking(name);
  fill(stuck.others[1].get());
  return stuck;
}

// A stream socket whose peer reads the first `taken` bytes and no more.
StuckOutput socket(std::size_t taken) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  StuckOutput stuck;
  stuck.write_end = UniqueFd(fds[0]);
  stuck.others[0] = UniqueFd(fds[1]);
  const std::string filler(512, 'x');
  while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  std::string drained(taken, '\0');
  if (taken > 0) (void)!::recv(fds[1], drained.data(), taken, MSG_DONTWAIT);
  return stuck;
}

// A FIFO whose reader is open but never reads.
StuckOutput fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return {};
  StuckOutput stuck;
  stuck.others[0] = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  stuck.write_end = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  stuck.others[1] = reopen_non_blocking(path.c_str());
  fill(stuck.others[1].get());
  return stuck;
}

StuckOutput pipe_nobody_reads() {
  vrim_tests::FullPipe pipe = vrim_tests::full_pipe(false);
  StuckOutput stuck;
  stuck.write_end = std::move(pipe.write_end);
  stuck.others[0] = std::move(pipe.read_end);
  return stuck;
}

// Blocks SIGALRM in this thread for the length of a scope, as a host may
// have left it for the process.
class AlarmBlocked {
 public:
  AlarmBlocked() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
  }
  ~AlarmBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  static bool blocked() {
    sigset_t now;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGALRM) == 1;
  }

 private:
  sigset_t saved_{};
};

// Standard output of every kind, none of them read: poll calls a terminal
// or a socket writable with any room at all, so only a pipe can be trusted
// to take a line. Whatever it is, the call gives up at its patience, records
// nothing and lets go of the lock, leaves the descriptor's flags and the
// process's signals as they were, and the next call shows the primer.
TEST_F(HookCheckTest, StandardOutputOfAnyKindNobodyReadsIsGivenUpOnAtTheBound) {
  const struct {
    const char* name;
    std::function<StuckOutput(const fs::path&)> make;
    bool alarm_blocked;
  } cases[] = {
      {"pipe", [](const fs::path&) { return pipe_nobody_reads(); }, false},
      {"terminal", [](const fs::path&) { return terminal(); }, false},
      {"socket, full", [](const fs::path&) { return socket(0); }, false},
      {"socket whose reader read a little", [](const fs::path&) { return socket(300); }, false},
      {"FIFO", [](const fs::path& scratch) { return fifo(scratch / "fifo"); }, false},
      {"terminal, SIGALRM blocked by the host", [](const fs::path&) { return terminal(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unprime();
    fs::remove_all(scratch_.path() / "fifo");
    const StuckOutput stuck = c.make(scratch_.path());
    ASSERT_TRUE(stuck.write_end.valid());
    const int flags = ::fcntl(stuck.write_end.get(), F_GETFL);
    struct sigaction before {};
    ::sigaction(SIGALRM, nullptr, &before);

    UniqueFd in = input(MAIN_AGENT_PAYLOAD);
    HookOutcome outcome;
    const auto started = Clock::now();
    {
      std::optional<AlarmBlocked> blocked;
      if (c.alarm_blocked) blocked.emplace();
      outcome = hook_check(settings_, {in.get(), stuck.write_end.get()});
      EXPECT_EQ(AlarmBlocked::blocked(), c.alarm_blocked) << "the signal mask is put back";
    }
    const auto waited = Clock::now() - started;
    EXPECT_FALSE(outcome.primed);
    EXPECT_EQ(outcome.error.message(),
              "writing the primer to standard output: nobody read it within 300 ms; not recorded");
    EXPECT_LT(waited, 3s) << "the call outlasted its patience";
    EXPECT_FALSE(sentinel_exists());
    EXPECT_FALSE(has_temporary());
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(::fcntl(stuck.write_end.get(), F_GETFL), flags) << "the descriptor's flags";
    struct sigaction after {};
    ::sigaction(SIGALRM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "SIGALRM's handler is put back";
    itimerval timer{};
    ::getitimer(ITIMER_REAL, &timer);
    EXPECT_EQ(timer.it_value.tv_sec + timer.it_value.tv_usec, 0) << "no timer left running";

    std::string out;
    EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed)
        << "the next call in the home shows the primer";
  }
}

// A file-size limit (RLIMIT_FSIZE) is an I/O error like any other, never a
// signal that ends the call: with standard output a file, the envelope is
// not begun where the limit would cut it, so the file never holds part of a
// line; a record that cannot be written under the limit shows nothing.
TEST_F(HookCheckTest, FileSizeLimitIsAnErrorAndNeverCutsTheEnvelope) {
  const struct {
    const char* name;
    rlim_t limit;
    std::string already_in_stdout;
    const char* error;
  } cases[] = {
      {"the record fits, the envelope does not", 600, "",
       "writing the primer to standard output: File too large"},
      {"standard output already near the limit", 1000, std::string(500, '#'),
       "writing the primer to standard output: File too large"},
      {"not even the record fits", 0, "", "writing the temporary sentinel "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unprime();
    const fs::path capture = scratch_.path() / "stdout";
    put(capture, c.already_in_stdout);
    UniqueFd out(::open(capture.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    UniqueFd in = input(MAIN_AGENT_PAYLOAD);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const HookOutcome outcome = hook_check(settings_, {in.get(), out.get()});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    struct sigaction xfsz {};
    ::sigaction(SIGXFSZ, nullptr, &xfsz);

    EXPECT_FALSE(outcome.primed);
    EXPECT_NE(outcome.error.message().find(c.error), std::string::npos) << outcome.error.message();
    EXPECT_EQ(slurp(capture), c.already_in_stdout) << "nothing of the envelope";
    EXPECT_FALSE(sentinel_exists());
    EXPECT_FALSE(has_temporary());
    EXPECT_EQ(xfsz.sa_handler, SIG_IGN) << "SIGXFSZ is ignored, as SIGPIPE is";
    std::string next;
    EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, next).primed)
        << "without the limit the next call shows it";
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// What the call creates is owner-only by explicit mode, whatever the umask:
// under 0777 a home would otherwise be made without the owner's own access
// and every later call would fail. What exists already is left alone.
TEST_F(HookCheckTest, ModesOfWhatIsCreatedDoNotDependOnTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077, 0177, 0777}) {
    SCOPED_TRACE(mask);
    const fs::path made = home_.path() / ("umask-" + std::to_string(mask));
    settings_.qel_home = (made / "qel").string();
    std::string out;
    const mode_t saved = ::umask(mask);
    const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
    ::umask(saved);
    EXPECT_TRUE(outcome.primed) << outcome.error.message();
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(mode_of(made / "qel"), 0700u);
    EXPECT_EQ(mode_of(made / "qel" / SENTINEL_FILE_NAME), 0600u);
    EXPECT_EQ(mode_of(made / "qel" / LOCK_FILE_NAME), 0600u);
  }
}

TEST_F(HookCheckTest, ModesOfWhatExistsAreLeftAlone) {
  const fs::path lock = home_.path() / LOCK_FILE_NAME;
  put(lock, "");
  ::chmod(lock.c_str(), 0640);
  ::chmod(home_.path().c_str(), 0750);
  std::string out;
  EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed);
  EXPECT_EQ(mode_of(home_.path()), 0750u);
  EXPECT_EQ(mode_of(lock), 0640u);
}

// `vrim hook-check --help` typed at a terminal: nobody will type a payload,
// so the usage comes at once and the terminal is not read.
TEST_F(HookCheckTest, HelpWithATerminalOnStandardInputReturnsAtOnce) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid() && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0);
  const UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  const fs::path capture = scratch_.path() / "usage";
  const UniqueFd out = vrim_tests::open_for_writing(capture);
  std::future<HookOutcome> answered = std::async(std::launch::async, [&] {
    return hook_check_help(settings_, {terminal.get(), out.get()});
  });
  const bool at_once = answered.wait_for(2s) == std::future_status::ready;
  if (!at_once) master.reset();  // the terminal hangs up, and a read of it ends
  const HookOutcome outcome = answered.get();
  EXPECT_TRUE(at_once) << "the call waited for the terminal";
  EXPECT_EQ(outcome.error.message(), "");
  EXPECT_EQ(slurp(capture), HOOK_CHECK_USAGE);
}

TEST(UserDatabaseTest, HomeIsTheFirstWellFormedEntryOfTheUid) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "+nis::1000:1000::/nis:/bin/sh\n"
      "# comment:x:1000:1000::/comment:/bin/sh\n"
      "short:x:1000\n"
      "cut:x:1000:1000::/cut\n"
      "\n"
      "dana:x:1000:1000:Dana,,,:/home/dana:/bin/zsh\n"
      "again:x:1000:1000::/home/again:/bin/sh\n"
      "big:x:4294967295:1::/big:/bin/sh\n"
      "notnum:x:12a:1::/notnum:/bin/sh\n"
      "empty:x:77:1:::/bin/sh\n"
      "last:x:78:1::/last:/bin/sh";  // no line end
  const struct {
    unsigned long uid;
    std::optional<std::string> home;
  } cases[] = {
      // "12a" is no number: neither 12 nor what its bytes would add up to
      // read as digits (12 * 10 + 'a' - '0' = 169).
      {0, "/root"},       {1000, "/home/dana"}, {4294967295ul, "/big"},
      {12, std::nullopt}, {169, std::nullopt},  {77, ""},
      {78, "/last"},      {4242, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(home_in_passwd(passwd, c.uid), c.home) << c.uid;
  EXPECT_EQ(home_in_passwd("", 0), std::nullopt);
}

// A user that /etc/passwd does not list (a directory service's, or none):
// no home from the user database, and no crash on the way.
TEST(UserDatabaseTest, UserNotListedHasNoDatabaseHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another user id";
  constexpr uid_t UNLISTED = 4242;
  ASSERT_EQ(
      home_in_passwd(
          std::string(
              std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>("/etc/passwd")), {}),
          UNLISTED),
      std::nullopt)
      << "the machine lists uid 4242";
  // The real user id changes; the effective one stays root, to come back.
  ASSERT_EQ(::setreuid(UNLISTED, static_cast<uid_t>(-1)), 0);
  const std::string home = user_database_home();
  ASSERT_EQ(::setreuid(0, static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(home, "");
}

}  // namespace
}  // namespace vrim
