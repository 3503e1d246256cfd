#include "hook_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "home_lock.h"
#include "sentinel.h"
#include "support/long_path.h"
#include "support/temp_dir.h"
#include "unique_fd.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::make_path_of_length;

constexpr const char* kPayload = R"({"session_id":"s"})";

TEST(HookSettingsTest, EchoGuardIsSetByAnyValueButEmptyOrZero) {
  for (const auto& [value, set] :
       {std::pair{"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}}) {
    HookSettings settings;
    settings.echo_commune = value;
    EXPECT_EQ(echo_guard_set(settings), set) << '"' << value << '"';
  }
}

TEST(HookSettingsTest, HomeFallsBackFromQelHomeToHomeToTheUserDatabase) {
  HookSettings settings;
  settings.built_version = "1.2.3";
  EXPECT_EQ(plugin_home(settings), std::nullopt);
  EXPECT_EQ(package_version(settings), "1.2.3");
  settings.user_db_home = "/var/lib/u";
  EXPECT_EQ(plugin_home(settings), fs::path("/var/lib/u/.qel"));
  settings.user_home = "/home/u";
  EXPECT_EQ(plugin_home(settings), fs::path("/home/u/.qel"));
  settings.qel_home = "/plugins/qel";
  settings.version_override = "9.9.9";
  EXPECT_EQ(plugin_home(settings), fs::path("/plugins/qel"));
  EXPECT_EQ(package_version(settings), "9.9.9");
}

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

TEST(HookSettingsTest, OnlyVersionsThatReadBackEqualAreRecordable) {
  const struct {
    const char* name;
    std::string version;
    bool recordable;
  } cases[] = {
      {"plain", "9.9.9", true},
      {"needs escaping in the record", "1\"2\\3\t\n", true},
      {"non-ASCII", "1.0-\xc3\xa9t\xc3\xa9", true},
      {"at the length limit", std::string(MAX_VERSION_LENGTH, '7'), true},
      {"over the length limit", std::string(MAX_VERSION_LENGTH + 1, '7'), false},
      {"Latin-1, not UTF-8", "1.0-\xe9t\xe9", false},
      {"truncated UTF-8", "1.0-\xc3", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    const Error error = check_recordable_version(c.version);
    EXPECT_EQ(!error, c.recordable) << c.name << ": " << error.message();
    if (c.recordable) {
      EXPECT_TRUE(records_version(sentinel_content(c.version), c.version)) << c.name;
    }
  }
}

// Runs hook_check with the payload in a file on standard input and standard
// output captured in another.
class HookCheckTest : public testing::Test {
 protected:
  HookCheckTest() {
    settings_.qel_home = home_.path().string();
    settings_.version_override = "9.9.9";
    settings_.built_version = "0.0.0";
    settings_.patience = 300ms;
  }

  // A descriptor reading `payload` from its start.
  UniqueFd input(const std::string& payload) {
    const fs::path file = scratch_.path() / "stdin";
    std::ofstream(file, std::ios::binary) << payload;
    return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  }

  HookOutcome call(const std::string& payload, std::string& stdout_text,
                   off_t* input_left = nullptr) {
    const fs::path capture = scratch_.path() / "stdout";
    UniqueFd out(::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd in = input(payload);
    EXPECT_TRUE(out.valid() && in.valid());
    HookOutcome outcome = hook_check(settings_, {in.get(), out.get()});
    if (input_left != nullptr) {
      *input_left = static_cast<off_t>(payload.size()) - ::lseek(in.get(), 0, SEEK_CUR);
    }
    stdout_text = slurp(capture);
    return outcome;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  void prime() { std::ofstream(sentinel()) << R"({"version":"9.9.9"})"; }
  bool sentinel_exists() const { return fs::exists(fs::symlink_status(sentinel())); }
  fs::path sentinel() const { return home_.path() / SENTINEL_FILE_NAME; }
  bool has_temporary() const {
    for (const auto& entry : fs::directory_iterator(home_.path())) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
  // Whether another call could take the home's lock now.
  bool lock_free() const {
    UniqueFd fd(::open((home_.path() / LOCK_FILE_NAME).c_str(), O_RDWR | O_CLOEXEC));
    return !fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  support::TempDir home_;
  support::TempDir scratch_;
  HookSettings settings_;
};

TEST_F(HookCheckTest, FirstCallPrimesOnceAndRecordsTheVersion) {
  std::string out;
  const HookOutcome first = call(kPayload, out);
  EXPECT_TRUE(first.primed);
  EXPECT_EQ(first.error.message(), "");
  const auto envelope = nlohmann::json::parse(out);
  EXPECT_NE(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                "<version>9.9.9</version>"),
            std::string::npos);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_FALSE(has_temporary());

  const HookOutcome second = call(kPayload, out);
  EXPECT_FALSE(second.primed);
  EXPECT_EQ(second.error.message(), "");
  EXPECT_EQ(out, "");
}

TEST_F(HookCheckTest, AnotherRecordedVersionMeansAnUpgradeAndPrimesAgain) {
  std::ofstream(sentinel()) << R"({"version":"9.9.8"})";
  std::string out;
  EXPECT_TRUE(call(kPayload, out).primed);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
}

TEST_F(HookCheckTest, RecordedVersionInAnotherLayoutIsLeftAlone) {
  const std::string laid_out = "{ \"version\": \"9.9.9\" }\n";
  std::ofstream(sentinel()) << laid_out;
  std::string out;
  const HookOutcome outcome = call(kPayload, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(slurp(sentinel()), laid_out);
}

// Calls that answer with silence: nothing on stdout, nothing in the home,
// and the whole input read so that the host's write never fails.
TEST_F(HookCheckTest, SilentCallsWriteNothingAndDrainTheInput) {
  struct Case {
    const char* name;
    const char* echo_commune;
    bool primed_home;
    std::string payload;
    bool error;
  };
  const std::string big(3 * 1024 * 1024, ' ');
  for (const Case& c : {
           Case{"echo guard", "1", false, kPayload, false},
           Case{"echo guard with a bad payload", "1", false, "not json" + big, false},
           Case{"echo guard with a large payload", "1", false, kPayload + big, false},
           Case{"primed home with a bad payload", "", true, "not json" + big, false},
           Case{"primed home with a NUL payload", "", true, std::string("{}\0x", 4), false},
           Case{"primed home with a subagent's payload", "", true, R"({"agent_id":"a"})", false},
           Case{"subagent", "", false, R"({"session_id":"s","agent_id":"sub-1"})", false},
           Case{"array payload", "", false, "[]", true},
           Case{"empty payload", "", false, "", true},
           Case{"NUL byte ends nothing", "", false,
                std::string("{\"agent_id\":null}\0{\"agent_id\":\"sub\"}", 36), true},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / SENTINEL_FILE_NAME);
    if (c.primed_home) prime();
    settings_.echo_commune = c.echo_commune;
    std::string out;
    off_t left = -1;
    const HookOutcome outcome = call(c.payload, out, &left);
    EXPECT_FALSE(outcome.primed);
    EXPECT_EQ(out, "");
    EXPECT_EQ(static_cast<bool>(outcome.error), c.error) << outcome.error.message();
    EXPECT_EQ(left, 0) << "input not drained";
    if (c.primed_home) {
      EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
    } else {
      EXPECT_TRUE(fs::is_empty(home_.path())) << "nothing created";
    }
  }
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

TEST_F(HookCheckTest, ValidJsonThatOtherReadersRejectStillPrimes) {
  for (const std::string& payload :
       {std::string(R"({"n":1e400,"session_id":"s"})"),
        R"({"n":)" + std::string(400, '9') + R"(,"m":-0.0e-999})",
        std::string(R"({"t":"\ud83d\ude00 \u0000","agent_id":null})")}) {
    fs::remove_all(sentinel());
    std::string out;
    const HookOutcome outcome = call(payload, out);
    EXPECT_TRUE(outcome.primed) << payload.substr(0, 40) << ": " << outcome.error.message();
    EXPECT_NE(out.find("<qel-primer>"), std::string::npos);
  }
}

TEST_F(HookCheckTest, UnrecordableVersionIsRefusedWithoutAPrimer) {
  for (const std::string& version : {std::string("1.0-\xe9"), std::string(1000, '1')}) {
    settings_.version_override = version;
    std::string out;
    const HookOutcome outcome = call(kPayload, out);
    EXPECT_FALSE(outcome.primed);
    EXPECT_NE(outcome.error.message().find("using the package version"), std::string::npos)
        << outcome.error.message();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(home_.path()));
  }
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

TEST_F(HookCheckTest, HomeThatIsAFileIsReportedNotPrimed) {
  const fs::path file = home_.path() / "file";
  std::ofstream(file) << "x";
  settings_.qel_home = file.string();
  std::string out;
  const HookOutcome outcome = call(kPayload, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("Not a directory"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(out, "");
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

TEST_F(HookCheckTest, PrimerThatCannotBeWrittenIsNotRecorded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails with EPIPE
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  UniqueFd in = input(kPayload);
  const HookOutcome outcome = hook_check(settings_, {in.get(), fds[1]});
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("Broken pipe"), std::string::npos)
      << outcome.error.message();
  EXPECT_FALSE(sentinel_exists());
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckTest, ClosedStandardOutputIsReportedNotRecorded) {
  UniqueFd in = input(kPayload);
  const HookOutcome outcome = hook_check(settings_, {in.get(), -1});
  EXPECT_NE(outcome.error.message().find("Bad file descriptor"), std::string::npos)
      << outcome.error.message();
  EXPECT_FALSE(sentinel_exists());
  EXPECT_FALSE(has_temporary());
}

// A pipe that is full and never read, blocking as most hosts leave it or
// non-blocking as some do: the call gives up at its patience, records
// nothing and lets go of the lock; the pipe's flags are left as they were.
TEST_F(HookCheckTest, StandardOutputNobodyReadsIsGivenUpOn) {
  for (const int flags : {0, O_NONBLOCK}) {
    SCOPED_TRACE(flags == 0 ? "blocking pipe" : "non-blocking pipe");
    fs::remove_all(sentinel());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);

    UniqueFd in = input(kPayload);
    const HookOutcome outcome = hook_check(settings_, {in.get(), write_end.get()});
    EXPECT_FALSE(outcome.primed);
    EXPECT_NE(outcome.error.message().find("nobody read it within 300 ms; not recorded"),
              std::string::npos)
        << outcome.error.message();
    EXPECT_FALSE(sentinel_exists());
    EXPECT_FALSE(has_temporary());
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, flags);

    std::string out;
    EXPECT_TRUE(call(kPayload, out).primed) << "the next call in the home still works";
  }
}

TEST_F(HookCheckTest, LockHeldPastThePatienceIsReportedWithoutAPrimer) {
  UniqueFd holder(
      ::open((home_.path() / LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::string out;
  const HookOutcome outcome = call(kPayload, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("still held by another call"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(sentinel_exists());
}

// The host made standard input non-blocking and writes the payload a moment
// after starting the hook: the call waits for it.
TEST_F(HookCheckTest, NonBlockingInputIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(fds[0]);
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
