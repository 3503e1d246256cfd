// hook_check in process, on every platform: the decision, the record and
// the errors, with the payload in a file and standard output captured.
// hook_check_posix_test.cpp and hook_check_windows_test.cpp hold what rests
// on one platform's facilities.
#include "hook_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_system.h"
#include "sentinel.h"
#include "vrim/hook_check_fixture.h"

namespace vrim {
namespace {

using support::HookCheckTest;
using support::MAIN_AGENT_PAYLOAD;
using support::path_to_utf8;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HookSettingsTest, EchoGuardIsSetByAnyValueButEmptyOrZero) {
  for (const auto& [value, set] :
       {std::pair{"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}}) {
    HookSettings settings;
    settings.echo_commune = value;
    EXPECT_EQ(echo_guard_set(settings), set) << '"' << value << '"';
  }
}

TEST(HookSettingsTest, HomeFallsBackFromQelHomeToHomeToTheUserDatabase) {
  const std::string qel = std::string(1, sys::PATH_SEPARATOR) + ".qel";
  HookSettings settings;
  settings.built_version = "1.2.3";
  EXPECT_EQ(plugin_home(settings), std::nullopt);
  EXPECT_EQ(package_version(settings), "1.2.3");
  settings.user_db_home = "/var/lib/u";
  EXPECT_EQ(plugin_home(settings), "/var/lib/u" + qel);
  settings.user_home = "/home/u/";  // a separator at the end is not doubled
  EXPECT_EQ(plugin_home(settings), "/home/u/.qel");
  settings.qel_home = "/plugins/qel";
  settings.version_override = "9.9.9";
  EXPECT_EQ(plugin_home(settings), "/plugins/qel");
  EXPECT_EQ(package_version(settings), "9.9.9");
}

TEST(HookSettingsTest, OnlyVersionsThatReadBackEqualAreRecordable) {
  const struct {
    const char* name;
    std::string version;
    bool recordable;
  } cases[] = {
      {"plain", "9.9.9", true},
      {"needs escaping in the record", "1\"2\\3\t\n", true},
      {"the last control character",
       "1\x1f"
       "2",
       true},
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

TEST_F(HookCheckTest, FirstCallPrimesOnceAndRecordsTheVersion) {
  std::string out;
  const HookOutcome first = call(MAIN_AGENT_PAYLOAD, out);
  EXPECT_TRUE(first.primed);
  EXPECT_EQ(first.error.message(), "");
  // One line that ends in a line feed, never "\r\n" (Windows included).
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  const auto envelope = nlohmann::json::parse(out);
  EXPECT_NE(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                "<version>9.9.9</version>"),
            std::string::npos);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
  EXPECT_FALSE(has_temporary());

  const HookOutcome second = call(MAIN_AGENT_PAYLOAD, out);
  EXPECT_FALSE(second.primed);
  EXPECT_EQ(second.error.message(), "");
  EXPECT_EQ(out, "");
}

TEST_F(HookCheckTest, AnotherRecordedVersionMeansAnUpgradeAndPrimesAgain) {
  put(sentinel(), R"({"version":"9.9.8"})");
  std::string out;
  EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed);
  EXPECT_EQ(slurp(sentinel()), R"({"version":"9.9.9"})");
}

// Plugin versions sharing one home (an old host session after an upgrade, a
// project that pins another version, a rollback): each version's primer
// comes at most once, however they take turns, and a silent call rewrites
// nothing. An older tool that knows nothing of the list writes the sentinel
// in its own form between calls; the versions shown are still known.
TEST_F(HookCheckTest, EachVersionSharingAHomeIsPrimedOnce) {
  struct Step {
    const char* version;     // a call of ours for this version, or, where null,
    const char* old_record;  // what an older tool writes into the sentinel
    bool primed;
    const char* sentinel_after;
  };
  const Step steps[] = {
      {"1.4", nullptr, true, R"({"version":"1.4"})"},
      {"1.5", nullptr, true, R"({"version":"1.5"})"},
      {"1.4", nullptr, false, R"({"version":"1.5"})"},
      {"1.5", nullptr, false, R"({"version":"1.5"})"},
      {"1.4", nullptr, false, R"({"version":"1.5"})"},
      // An older 1.3 shows its primer and records it in its own form.
      {nullptr, R"({"version":"1.3"})", false, R"({"version":"1.3"})"},
      {"1.5", nullptr, false, R"({"version":"1.3"})"},
      {"1.4", nullptr, false, R"({"version":"1.3"})"},
      // A new version: shown once, and 1.3, which the sentinel recorded, is
      // known as shown from then on as well.
      {"1.6", nullptr, true, R"({"version":"1.6"})"},
      {"1.3", nullptr, false, R"({"version":"1.6"})"},
      // The older tool's form for the version at hand counts, byte for byte.
      {nullptr, R"({"version":"1.4"})", false, R"({"version":"1.4"})"},
      {"1.4", nullptr, false, R"({"version":"1.4"})"},
  };
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    if (s.version == nullptr) {
      put(sentinel(), s.old_record);
    } else {
      settings_.version_override = s.version;
      std::string out;
      const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
      EXPECT_EQ(outcome.error.message(), "");
      EXPECT_EQ(outcome.primed, s.primed);
      EXPECT_EQ(!out.empty(), s.primed) << out;
    }
    EXPECT_EQ(slurp(sentinel()), s.sentinel_after);
  }
  EXPECT_EQ(slurp(home_.path() / SHOWN_VERSIONS_FILE_NAME), "\"1.4\"\n\"1.5\"\n\"1.3\"\n\"1.6\"\n");
  EXPECT_FALSE(has_temporary());
}

// A list of shown versions that is there but cannot be read stops the call
// before the primer: unread, it could show a version's primer again.
TEST_F(HookCheckTest, ListThatCannotBeReadStopsTheCallBeforeThePrimer) {
  fs::create_directory(home_.path() / SHOWN_VERSIONS_FILE_NAME);
  std::string out;
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(outcome.error.message().rfind("reading the list of shown versions ", 0), 0u)
      << outcome.error.message();
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_FALSE(has_temporary());
}

// Where the home cannot be locked, a temporary file may be a live call's:
// only one not written for UNLOCKED_STALE_AGE is removed. Under the lock,
// any is.
TEST_F(HookCheckTest, TemporaryFilesAreTakenForStaleByAgeOnlyWithoutTheLock) {
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* suffix;
    fs::file_time_type written;
    bool removed_unlocked;
  } files[] = {
      {"Fresh1", now, false},
      {"Hour01", now - std::chrono::hours(1), false},
      {"Future", now + std::chrono::hours(48), false},
      {"DayOld", now - UNLOCKED_STALE_AGE - std::chrono::minutes(1), true},
      {"Week01", now - std::chrono::hours(24 * 7), true},
  };
  const auto make = [&] {
    for (const auto& file : files) {
      const fs::path path = home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + file.suffix);
      put(path, "{");
      fs::last_write_time(path, file.written);
    }
  };
  make();
  remove_stale_temporaries(home(), UNLOCKED_STALE_AGE);
  for (const auto& file : files) {
    EXPECT_EQ(fs::exists(home_.path() / (std::string(TEMPORARY_SENTINEL_PREFIX) + file.suffix)),
              !file.removed_unlocked)
        << file.suffix;
  }
  make();
  remove_stale_temporaries(home());
  EXPECT_FALSE(has_temporary());
}

// The list keeps the latest MAX_SHOWN_VERSIONS versions shown: one dropped
// from it, and no longer in the sentinel, is shown again.
TEST_F(HookCheckTest, ListOfShownVersionsKeepsTheLatest) {
  const auto version = [](std::size_t n) { return "1." + std::to_string(n); };
  std::string out;
  for (std::size_t n = 0; n <= MAX_SHOWN_VERSIONS; ++n) {
    settings_.version_override = version(n);
    ASSERT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed) << version(n);
  }
  std::vector<std::string> listed;
  ASSERT_EQ(shown_versions(home(), listed).message(), "");
  ASSERT_EQ(listed.size(), MAX_SHOWN_VERSIONS);
  EXPECT_EQ(listed.front(), "\"" + version(1) + "\"");
  EXPECT_EQ(listed.back(), "\"" + version(MAX_SHOWN_VERSIONS) + "\"");
  settings_.version_override = version(1);
  EXPECT_FALSE(call(MAIN_AGENT_PAYLOAD, out).primed);
  settings_.version_override = version(0);
  EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed);
}

TEST_F(HookCheckTest, RecordedVersionInAnotherLayoutIsLeftAlone) {
  const std::string laid_out = "{ \"version\": \"9.9.9\" }\n";
  put(sentinel(), laid_out);
  std::string out;
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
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
           Case{"echo guard", "1", false, MAIN_AGENT_PAYLOAD, false},
           Case{"echo guard with a bad payload", "1", false, "not json" + big, false},
           Case{"echo guard with a large payload", "1", false, MAIN_AGENT_PAYLOAD + big, false},
           Case{"primed home with a bad payload", "", true, "not json" + big, false},
           Case{"primed home with a NUL payload", "", true, std::string("{}\0x", 4), false},
           Case{"primed home with a subagent's payload", "", true, R"({"agent_id":"a"})", false},
           Case{"subagent", "", false, R"({"session_id":"s","agent_id":"sub-1"})", false},
           Case{"array payload", "", false, "[]", true},
           Case{"empty payload", "", false, "", true},
           Case{"NUL byte ends nothing", "", false,
                std::string("{\"agent_id\":null}\0{\"agent_id\":\"sub\"}", 36), true},
           Case{"\\r\\n after the object is white space", "", false, "{\"agent_id\":\"a\"}\r\n",
                false},
           Case{"Ctrl-Z is a byte, not the end of the input", "", false,
                std::string("{\"agent_id\":null}\x1a"), true},
       }) {
    SCOPED_TRACE(c.name);
    unprime();
    if (c.primed_home) prime();
    settings_.echo_commune = c.echo_commune;
    std::string out;
    long long left = -1;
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

// A call that ends in an error before it reads the payload still drains
// it, whatever the error: a host writing a large payload never meets a
// closed pipe (EPIPE).
TEST_F(HookCheckTest, ErrorsBeforeThePayloadStillDrainTheInput) {
  const std::string payload = std::string(MAIN_AGENT_PAYLOAD) + std::string(3 * 1024 * 1024, ' ');
  const struct {
    const char* name;
    std::function<void(HookSettings&, const fs::path&)> set_up;
    const char* says;
  } cases[] = {
      {"no plugin home",
       [](HookSettings& settings, const fs::path&) {
         settings.qel_home.clear();
         settings.user_home.clear();
         settings.user_db_home.clear();
       },
       "locating the plugin home"},
      {"a home that is a file",
       [](HookSettings& settings, const fs::path& home) {
         std::ofstream(home / "file") << "x";
         settings.qel_home = path_to_utf8(home / "file" / "home");
       },
#ifdef _WIN32
       "creating the plugin home"},
#else
       "opening the sentinel"},
#endif
      {"a version that cannot be recorded",
       [](HookSettings& settings, const fs::path&) { settings.version_override = "1.0-\xe9"; },
       "using the package version"},
      {"a sentinel that cannot be read",
       [](HookSettings&, const fs::path& home) {
         fs::create_directory(home / std::string(vrim::SENTINEL_FILE_NAME));
       },
       "reading the sentinel"},
      {"a list that cannot be read",
       [](HookSettings&, const fs::path& home) {
         fs::create_directory(home / std::string(vrim::SHOWN_VERSIONS_FILE_NAME));
       },
       "reading the list of shown versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path());
    fs::create_directory(home_.path());
    const HookSettings saved = settings_;
    c.set_up(settings_, home_.path());
    std::string out;
    long long left = -1;
    const HookOutcome outcome = call(payload, out, &left);
    settings_ = saved;
    EXPECT_FALSE(outcome.primed);
    EXPECT_EQ(out, "");
    EXPECT_NE(outcome.error.message().find(c.says), std::string::npos) << outcome.error.message();
    EXPECT_EQ(left, 0) << "input not drained";
  }
}

// One bound for the whole call: what came before the wait for a held lock
// (a slow payload, a slow disk) is gone from it, so the wait ends at the
// call's deadline, not a fresh patience later.
TEST_F(HookCheckTest, WaitForTheLockEndsAtTheCallsDeadline) {
  settings_.patience = 4s;
  auto holder = std::make_unique<HomeLock>();
  ASSERT_EQ(HomeLock::acquire(home(), Clock::now() + 1s, *holder).message(), "");
  UniqueFd in = input(MAIN_AGENT_PAYLOAD);
  const fs::path capture = scratch_.path() / "stdout";
  UniqueFd out = support::open_for_writing(capture);
  const auto started = std::chrono::steady_clock::now();
  const HookOutcome outcome = hook_check(settings_, {in.get(), out.get()}, Clock::now() + 200ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("still held by another call"), std::string::npos)
      << outcome.error.message();
  EXPECT_LT(waited, 2s) << "the wait for the lock took a patience of its own";
}

TEST_F(HookCheckTest, ValidJsonThatOtherReadersRejectStillPrimes) {
  for (const std::string& payload :
       {std::string(R"({"n":1e400,"session_id":"s"})"),
        R"({"n":)" + std::string(400, '9') + R"(,"m":-0.0e-999})",
        std::string(R"({"t":"\ud83d\ude00 \u0000","agent_id":null})"),
        std::string(R"({"t":"lone \ud800 and \udfff","agent_id":""})")}) {
    unprime();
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
    const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
    EXPECT_FALSE(outcome.primed);
    EXPECT_NE(outcome.error.message().find("using the package version"), std::string::npos)
        << outcome.error.message();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(home_.path()));
  }
}

TEST_F(HookCheckTest, HomeThatIsAFileIsReportedNotPrimed) {
  const fs::path file = home_.path() / "file";
  put(file, "x");
  settings_.qel_home = path_to_utf8(file);
  std::string out;
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("Not a directory"), std::string::npos)
      << outcome.error.message();
  EXPECT_EQ(out, "");
}

TEST_F(HookCheckTest, PrimerThatCannotBeWrittenIsNotRecorded) {
  const UniqueFd out = support::write_end_nobody_reads();
  ASSERT_TRUE(out.valid());
  UniqueFd in = input(MAIN_AGENT_PAYLOAD);
  const HookOutcome outcome = hook_check(settings_, {in.get(), out.get()});
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("Broken pipe"), std::string::npos)
      << outcome.error.message();
  EXPECT_FALSE(sentinel_exists());
  EXPECT_FALSE(has_temporary());
}

TEST_F(HookCheckTest, ClosedStandardOutputIsReportedNotRecorded) {
  UniqueFd in = input(MAIN_AGENT_PAYLOAD);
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
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking pipe" : "blocking pipe");
    unprime();
    const support::FullPipe pipe = support::full_pipe(non_blocking);
    ASSERT_TRUE(pipe.write_end.valid() && pipe.read_end.valid());
    ASSERT_EQ(support::is_non_blocking(pipe.write_end.get()), non_blocking);

    UniqueFd in = input(MAIN_AGENT_PAYLOAD);
    const auto started = std::chrono::steady_clock::now();
    const HookOutcome outcome = hook_check(settings_, {in.get(), pipe.write_end.get()});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(outcome.primed);
    EXPECT_NE(outcome.error.message().find("nobody read it within 300 ms; not recorded"),
              std::string::npos)
        << outcome.error.message();
    EXPECT_FALSE(sentinel_exists());
    EXPECT_FALSE(has_temporary());
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(support::is_non_blocking(pipe.write_end.get()), non_blocking);
    EXPECT_LT(waited, 3s) << "the call outlasted its patience";

    std::string out;
    EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed) << "the next call in the home still works";
  }
}

TEST_F(HookCheckTest, LockHeldPastThePatienceIsReportedWithoutAPrimer) {
  // Another call holds the lock (a second hold in one process conflicts, on
  // POSIX and Windows alike).
  auto holder = std::make_unique<HomeLock>();
  ASSERT_EQ(HomeLock::acquire(home(), Clock::now() + 1s, *holder).message(), "");
  std::string out;
  const auto started = std::chrono::steady_clock::now();
  const HookOutcome outcome = call(MAIN_AGENT_PAYLOAD, out);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(outcome.primed);
  EXPECT_NE(outcome.error.message().find("still held by another call"), std::string::npos)
      << outcome.error.message();
  EXPECT_GE(waited, 250ms) << "the call gave up before its patience";
  EXPECT_LT(waited, 3s) << "the call outlasted its patience";
  EXPECT_EQ(out, "");
  EXPECT_FALSE(sentinel_exists());

  holder.reset();
  EXPECT_TRUE(call(MAIN_AGENT_PAYLOAD, out).primed) << "the lock is free once its holder lets go";
}

TEST(HookCheckHelpTest, OnlyHelpOrHAmongTheArgumentsAsksForTheUsage) {
  const struct {
    std::vector<const char*> argv;
    bool help;
  } cases[] = {
      {{"vrim", "hook-check"}, false},
      {{"vrim", "hook-check", "--help"}, true},
      {{"vrim", "hook-check", "-h"}, true},
      {{"vrim", "hook-check", "--verbose", "-h"}, true},
      {{"vrim", "hook-check", "--verbose"}, false},
      {{"vrim", "hook-check", "--help=1"}, false},
      {{"vrim", "hook-check", "-help"}, false},
      {{"vrim", "hook-check", "help"}, false},
      {{"vrim", "--help", "hook-check"}, false},  // only what comes after the command
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asks_for_help(static_cast<int>(c.argv.size()), c.argv.data()), c.help)
        << c.argv.back();
  }
}

// `vrim hook-check --help` prints the usage and reads no payload: the input
// is drained, whatever it holds, and nothing is created or recorded, even
// where the primer is due.
TEST_F(HookCheckTest, HelpPrintsTheUsageDrainsTheInputAndRecordsNothing) {
  for (const std::string& payload :
       {std::string(MAIN_AGENT_PAYLOAD), std::string("not json"), std::string(1 << 20, 'x')}) {
    std::string out;
    UniqueFd in = input(payload);
    const fs::path capture = scratch_.path() / "stdout";
    {
      UniqueFd out_fd = support::open_for_writing(capture);
      const HookOutcome outcome = hook_check_help(settings_, {in.get(), out_fd.get()});
      EXPECT_FALSE(outcome.primed);
      EXPECT_EQ(outcome.error.message(), "");
    }
    EXPECT_EQ(slurp(capture), HOOK_CHECK_USAGE);
    EXPECT_EQ(support::read_position(in.get()), static_cast<long long>(payload.size()))
        << "input not drained";
    EXPECT_TRUE(fs::is_empty(home_.path())) << "nothing created";
  }
}

TEST_F(HookCheckTest, HelpThatCannotBeWrittenIsReported) {
  const UniqueFd out = support::write_end_nobody_reads();
  UniqueFd in = input(MAIN_AGENT_PAYLOAD);
  const HookOutcome outcome = hook_check_help(settings_, {in.get(), out.get()});
  EXPECT_NE(outcome.error.message().find("writing the usage to standard output: Broken pipe"),
            std::string::npos)
      << outcome.error.message();
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

}  // namespace
}  // namespace vrim
