#include "hook_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sentinel.h"
#include "support/temp_dir.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPayload = R"({"session_id":"s"})";

TEST(HookSettingsTest, EchoGuardIsSetByAnyValueButEmptyOrZero) {
  for (const auto& [value, set] :
       {std::pair{"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}}) {
    HookSettings settings;
    settings.echo_commune = value;
    EXPECT_EQ(echo_guard_set(settings), set) << '"' << value << '"';
  }
}

TEST(HookSettingsTest, HomeAndVersionFallBackWhenUnsetOrEmpty) {
  HookSettings settings;
  settings.built_version = "1.2.3";
  EXPECT_EQ(plugin_home(settings), std::nullopt);
  EXPECT_EQ(package_version(settings), "1.2.3");
  settings.user_home = "/home/u";
  EXPECT_EQ(plugin_home(settings), fs::path("/home/u/.qel"));
  settings.qel_home = "/plugins/qel";
  settings.version_override = "9.9.9";
  EXPECT_EQ(plugin_home(settings), fs::path("/plugins/qel"));
  EXPECT_EQ(package_version(settings), "9.9.9");
}

// Runs hook_check with standard output captured in a file.
class HookCheckTest : public testing::Test {
 protected:
  HookCheckTest() {
    settings_.qel_home = home_.path().string();
    settings_.version_override = "9.9.9";
    settings_.built_version = "0.0.0";
  }

  HookOutcome call(const std::string& payload, std::string& stdout_text) {
    const fs::path capture = scratch_.path() / "stdout";
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const HookOutcome outcome = hook_check(settings_, payload, fd);
    ::close(fd);
    stdout_text = slurp(capture);
    return outcome;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  bool sentinel_exists() const { return fs::exists(fs::symlink_status(sentinel())); }
  fs::path sentinel() const { return home_.path() / SENTINEL_FILE_NAME; }

  support::TempDir home_;
  support::TempDir scratch_;
  HookSettings settings_;
};

TEST_F(HookCheckTest, FirstCallPrimesOnceAndRecordsTheVersion) {
  std::string out;
  const HookOutcome first = call(kPayload, out);
  EXPECT_TRUE(first.primed);
  EXPECT_EQ(first.error, "");
  const auto envelope = nlohmann::json::parse(out);
  EXPECT_NE(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                "<version>9.9.9</version>"),
            std::string::npos);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");

  const HookOutcome second = call(kPayload, out);
  EXPECT_FALSE(second.primed);
  EXPECT_EQ(second.error, "");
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

TEST_F(HookCheckTest, SilentCallsWriteNothing) {
  struct Case {
    const char* name;
    const char* echo_commune;
    std::string payload;
    bool error;
  };
  for (const Case& c :
       {Case{"echo guard", "1", kPayload, false},
        Case{"echo guard with a bad payload", "1", "not json", false},
        Case{"subagent", "", R"({"session_id":"s","agent_id":"sub-1"})", false},
        Case{"array payload", "", "[]", true}, Case{"empty payload", "", "", true}}) {
    settings_.echo_commune = c.echo_commune;
    std::string out;
    const HookOutcome outcome = call(c.payload, out);
    EXPECT_FALSE(outcome.primed) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(!outcome.error.empty(), c.error) << c.name << ": " << outcome.error;
    EXPECT_FALSE(sentinel_exists()) << c.name;
    EXPECT_TRUE(fs::is_empty(home_.path())) << c.name;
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
  EXPECT_NE(outcome.error.find("Not a directory"), std::string::npos) << outcome.error;
  EXPECT_EQ(out, "");
}

TEST_F(HookCheckTest, PrimerThatCannotBeWrittenIsNotRecorded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails with EPIPE
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const HookOutcome outcome = hook_check(settings_, kPayload, fds[1]);
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.find("Broken pipe"), std::string::npos) << outcome.error;
  EXPECT_FALSE(sentinel_exists());
}

}  // namespace
}  // namespace vrim
