// hook_check's behaviour where it rests on POSIX facilities: the user
// database, file modes, PATH_MAX, a non-blocking standard input and a
// directory given as one. What every platform shares is in
// hook_check_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "hook_check_fixture.h"
#include "support/long_path.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::make_path_of_length;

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
  EXPECT_EQ(*plugin_home(fallback), fs::path(fallback.user_db_home) / ".qel");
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
  EXPECT_TRUE(call(kPayload, out).primed);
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
  const HookOutcome outcome = call(kPayload, out);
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

}  // namespace
}  // namespace vrim
