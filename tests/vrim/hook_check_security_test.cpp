// File-system safety of `vrim hook-check`: the payload never becomes a path
// or a command; files are created owner-only and never through a symbolic
// link; a link at the sentinel's path is replaced, a link at the lock's path
// is refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim_tests {
namespace {

// The mode of `path` itself (not of what a link names), or -1.
int mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A call that names a path, as the tracer saw it.
struct NamedCall {
  std::uint64_t number;
  std::string path;
  std::uint64_t flags;  // open flags, for open and openat
  std::uint64_t mode;   // the mode argument of open, openat, mkdir and mkdirat
};

class HookSecurityTest : public HookProcessTest {
 protected:
  // Runs one call under the tracer and returns every call after the read of
  // the payload that names a path; nullopt (with `why_not`) where this
  // process cannot trace.
  std::optional<std::vector<NamedCall>> named_calls(std::string_view payload,
                                                    const ChildRequest& opts, std::string& why_not,
                                                    TracedRun& run) {
    std::vector<NamedCall> calls;
    bool reading = false;
    std::optional<TracedRun> traced = run_traced(
        payload, opts,
        [&](const SyscallEntry& entry) {
          if (entry.number == SYS_read && entry.args[0] == 0) reading = true;
          if (!reading) return EntryDecision{};
          std::string path = path_argument(entry);
          if (path.empty()) return EntryDecision{};
          NamedCall call{entry.number, std::move(path), 0, 0};
          switch (entry.number) {
#ifdef SYS_open
            case SYS_open:
              call.flags = entry.args[1];
              call.mode = entry.args[2];
              break;
#endif
#ifdef SYS_mkdir
            case SYS_mkdir:
              call.mode = entry.args[1];
              break;
#endif
            case SYS_openat:
              call.flags = entry.args[2];
              call.mode = entry.args[3];
              break;
            case SYS_mkdirat:
              call.mode = entry.args[2];
              break;
            default:
              break;
          }
          calls.push_back(std::move(call));
          return EntryDecision{};
        },
        why_not);
    if (!traced) return std::nullopt;
    run = std::move(*traced);
    return calls;
  }
};

// Path-like and command-like text in every member of a payload.
std::string hostile_payload(const fs::path& scratch) {
  const std::string s = scratch.string();
  nlohmann::json payload = {
      {"session_id", "../../" + s.substr(1) + "/session-escape"},
      {"transcript_path", s + "/victim-transcript.jsonl"},
      {"cwd", s + "/victim-cwd"},
      {"hook_event_name", "../PreToolUse"},
      {"tool_name", "Bash; touch " + s + "/pwned-tool"},
      {"tool_input",
       {{"file_path", s + "/victim-file"},
        {"command", "touch " + s + "/pwned-1; $(touch " + s + "/pwned-2) `touch " + s +
                        "/pwned-3` | tee " + s + "/pwned-4"}}},
      {"last-seen-version.json", "../victim-sentinel"},
      {"QEL_HOME", s + "/victim-home"},
  };
  return payload.dump();
}

TEST_F(HookSecurityTest, PayloadContentNeverBecomesAFileOrACommand) {
  fs::create_directory(scratch() / "victim-cwd");
  const ChildResult result = run(hostile_payload(scratch()));
  EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
  EXPECT_TRUE(is_primer_line(result.stdout_bytes)) << result.stderr_bytes;
  // Nothing anywhere in the scratch tree but the home's two files and the
  // directory made above.
  const std::vector<std::string> expected = {"home", "victim-cwd"};
  EXPECT_EQ(entries(scratch()), expected);
  EXPECT_TRUE(entries(scratch() / "victim-cwd").empty());
  expect_recorded_and_tidy();
}

TEST_F(HookSecurityTest, PayloadContentNeverReachesAPathOrAProcess) {
  TracedRun run;
  std::string why_not;
  const auto calls = named_calls(hostile_payload(scratch()), options(), why_not, run);
  if (!calls) GTEST_SKIP() << why_not;
  EXPECT_TRUE(is_primer_line(run.child.stdout_bytes)) << run.child.stderr_bytes;
  std::string spawned;
  for (const std::string& event : run.trace.spawned) spawned += event + " ";
  EXPECT_EQ(spawned, "") << "the call tried to start a process";
  const std::string home_path = home().string();
  ASSERT_FALSE(calls->empty());
  for (const NamedCall& call : *calls) {
    // The home, a path inside it, or one of its parents (made on the way).
    const bool inside = call.path == home_path || call.path.rfind(home_path + "/", 0) == 0;
    const bool parent = home_path.rfind(call.path, 0) == 0 &&
                        (call.path == "/" || home_path[call.path.size()] == '/');
    EXPECT_TRUE(inside || parent) << "system call " << call.number << " named " << call.path;
  }
}

// Every file the call creates is created exclusively or without following a
// link, owner-only, whatever the umask; the home it creates is 0700.
TEST_F(HookSecurityTest, CreatedFilesAreOwnerOnlyAndNeverMadeThroughALink) {
  ChildRequest opts = options(scratch() / "made" / "home");
  extras(opts).posix.umask = 0;
  TracedRun run;
  std::string why_not;
  const auto calls = named_calls(PAYLOAD, opts, why_not, run);
  if (!calls) GTEST_SKIP() << why_not;
  EXPECT_TRUE(is_primer_line(run.child.stdout_bytes)) << run.child.stderr_bytes;

  int created = 0;
  for (const NamedCall& call : *calls) {
    if ((call.number == SYS_openat
#ifdef SYS_open
         || call.number == SYS_open
#endif
         ) &&
        (call.flags & O_CREAT) != 0) {
      ++created;
      EXPECT_TRUE((call.flags & (O_EXCL | O_NOFOLLOW)) != 0) << call.path << " may follow a link";
      EXPECT_EQ(call.mode & 0077, 0u) << call.path << " mode " << std::oct << call.mode;
    }
    if (call.number == SYS_mkdirat
#ifdef SYS_mkdir
        || call.number == SYS_mkdir
#endif
    ) {
      EXPECT_EQ(call.mode, 0700u) << call.path;
    }
  }
  EXPECT_EQ(created, 3) << "the lock, the temporary sentinel and the temporary list";

  const fs::path home = scratch() / "made" / "home";
  EXPECT_EQ(mode_of(home), 0700);
  EXPECT_EQ(mode_of(scratch() / "made"), 0700);
  EXPECT_EQ(mode_of(home / SENTINEL_NAME) & 0077, 0);
  EXPECT_EQ(mode_of(home / LOCK_NAME) & 0077, 0);
  EXPECT_EQ(mode_of(home / SHOWN_VERSIONS_NAME) & 0077, 0);
}

// A symbolic link where the sentinel should be records nothing, even when
// it names a file that records this version, and is replaced by a regular
// file; whatever it named is left alone.
TEST_F(HookSecurityTest, LinkAtTheSentinelIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::optional<std::string> target_content;  // nullopt: a link to nothing
    bool target_is_directory = false;
  };
  const Case cases[] = {
      {"to a file recording this version", std::string(RECORD)},
      {"to another file", std::string("precious")},
      {"to nothing", std::nullopt},
      {"to a directory", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::remove_all(scratch() / "outside");
    fs::create_directories(home());
    const fs::path target = scratch() / "outside";
    if (c.target_is_directory) {
      fs::create_directory(target);
    } else if (c.target_content) {
      std::ofstream(target) << *c.target_content;
    }
    fs::create_symlink(target, sentinel());

    const ChildResult result = run();
    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    EXPECT_TRUE(is_primer_line(result.stdout_bytes)) << result.stderr_bytes;
    expect_recorded_and_tidy();
    if (c.target_is_directory) {
      EXPECT_TRUE(fs::is_directory(target));
      EXPECT_TRUE(entries(target).empty());
    } else {
      EXPECT_EQ(regular_file_content(target), c.target_content);
    }
  }
}

// A symbolic link where the lock should be is not followed, and not
// replaced either: two calls that each replaced it would lock two different
// files. The call reports it and does nothing else.
TEST_F(HookSecurityTest, LinkAtTheLockIsRefused) {
  for (const bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "link to a file" : "link to nothing");
    fs::remove_all(home());
    fs::remove_all(scratch() / "outside");
    fs::create_directories(home());
    const fs::path target = scratch() / "outside";
    if (target_exists) std::ofstream(target) << "precious";
    fs::create_symlink(target, lock());

    const ChildResult result = run();
    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_TRUE(is_one_error_line(result.stderr_bytes, "opening the lock"));
    EXPECT_TRUE(fs::is_symlink(lock()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
    EXPECT_EQ(regular_file_content(target),
              target_exists ? std::optional<std::string>("precious") : std::nullopt);
    EXPECT_EQ(fs::exists(target), target_exists);
  }
}

// A link named like a temporary sentinel (planted, or left by who knows what)
// is removed by the first run's clean-up, never followed.
TEST_F(HookSecurityTest, LinkNamedLikeATemporarySentinelIsRemovedNotFollowed) {
  fs::create_directories(home());
  const fs::path target = scratch() / "outside";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, home() / (std::string(SENTINEL_NAME) + ".tmp-AbCdEf"));

  const ChildResult result = run();
  EXPECT_TRUE(is_primer_line(result.stdout_bytes)) << result.stderr_bytes;
  expect_recorded_and_tidy();
  EXPECT_EQ(regular_file_content(target), "precious");
}

}  // namespace
}  // namespace vrim_tests
