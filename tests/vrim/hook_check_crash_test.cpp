// `vrim hook-check` killed, or failing on I/O, at any step of a first run:
// the sentinel is either the old one or a complete new one, it is recorded
// only after the whole primer reached standard output, and no temporary file
// outlives the next call.

#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim_tests {
namespace {

class HookCrashTest : public HookProcessTest {};

// Standard output that cannot take the primer: nothing is recorded, so the
// next call shows it again.
TEST_F(HookCrashTest, PrimerThatCannotBeWrittenIsNotRecorded) {
  struct Case {
    const char* name;
    ChildStdout stdout_to;
    const char* why;
  };
  const Case cases[] = {
      {"host closed the pipe", ChildStdout::PIPE_READ_CLOSED, "Broken pipe"},
      {"stdout is /dev/full", ChildStdout::DEV_FULL, "No space left on device"},
      {"stdout is not open", ChildStdout::CLOSED, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    ChildRequest opts = options();
    extras(opts).stdout_to = c.stdout_to;
    const ChildResult result = run(PAYLOAD, opts);

    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    EXPECT_TRUE(is_one_error_line(result.stderr_bytes, "writing the primer to standard output"));
    EXPECT_NE(result.stderr_bytes.find(c.why), std::string::npos) << result.stderr_bytes;
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
    EXPECT_FALSE(has_temporary(home()));
    for (const std::string& name : entries(home())) EXPECT_EQ(name, LOCK_NAME);

    const ChildResult next = run();
    EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
    expect_recorded_and_tidy();
  }
}

// Whether killing a call at the entry of this system call can leave a state
// of its own: the calls that change the file system or standard output, and
// the final exit (the state after everything). Killing at any other call
// leaves the same state as killing at the next one of these.
bool is_kill_point(const SyscallEntry& call) {
  switch (call.number) {
#ifdef SYS_open
    case SYS_open:
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
    case SYS_openat:
    case SYS_mkdirat:
    case SYS_write:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_exit_group:
      return true;
    default:
      return false;
  }
}

// Kills a first run at its k-th kill point after it started reading its
// input, for every k until a run completes: every state a kill can leave is
// reached. Counting starts at the first read of standard input, so that the
// dynamic loader's calls (and a sanitizer runtime's) do not multiply the runs.
TEST_F(HookCrashTest, KilledAtAnySystemCallLeavesTheOldStateOrACompleteRecord) {
  struct Start {
    const char* name;
    std::optional<std::string> old_sentinel;  // nullopt: no home yet
  };
  const Start starts[] = {{"fresh install", std::nullopt},
                          {"upgrade", std::string(R"({"version":"9.9.8"})")}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    int runs = 0, recorded = 0, shown_not_recorded = 0, temporary_left = 0;
    bool completed = false;
    const bool failed_before = HasFailure();
    for (std::size_t k = 1; !completed && k < 500 && HasFailure() == failed_before; ++k) {
      SCOPED_TRACE("killed at kill point " + std::to_string(k));
      ++runs;
      fs::remove_all(home());
      if (start.old_sentinel) {
        fs::create_directory(home());
        std::ofstream(sentinel()) << *start.old_sentinel;
      }
      std::size_t counted = 0;
      bool reading = false;
      std::string why_not;
      const std::optional<TracedRun> traced = run_traced(
          PAYLOAD, options(),
          [&](const SyscallEntry& call) {
            if (call.number == SYS_read && call.args[0] == 0) reading = true;
            if (!reading || !is_kill_point(call)) return EntryDecision{};
            return EntryDecision{.kill = ++counted == k};
          },
          why_not);
      if (!traced) GTEST_SKIP() << why_not;
      ASSERT_EQ(traced->trace.error, "");
      const ChildResult& killed = traced->child;
      completed = killed.status.code() == 0;
      if (!completed) {
        ASSERT_TRUE(killed.status.signal() == SIGKILL) << killed.status.debug();
      }

      // Standard output holds nothing or the whole envelope line.
      if (!killed.stdout_bytes.empty()) {
        EXPECT_TRUE(is_primer_line(killed.stdout_bytes));
      }
      // The sentinel is the old one, absent, or complete; recorded only
      // after the primer was written.
      const std::optional<std::string> content = regular_file_content(sentinel());
      if (content == std::string(RECORD)) {
        ++recorded;
        EXPECT_TRUE(is_primer_line(killed.stdout_bytes)) << "recorded without the primer on stdout";
      } else {
        EXPECT_EQ(content, start.old_sentinel);
        EXPECT_EQ(fs::exists(fs::symlink_status(sentinel())), start.old_sentinel.has_value());
        if (!killed.stdout_bytes.empty()) ++shown_not_recorded;
      }
      if (has_temporary(home())) ++temporary_left;

      // The next call finishes the job: it shows the primer exactly when
      // none was recorded, and leaves no temporary file behind. (Killed
      // between its two renames, a call leaves the list's temporary file:
      // the next call that records takes it, a silent one never looks.)
      const ChildResult next = run();
      EXPECT_TRUE(next.status.code() == 0) << next.status.debug();
      EXPECT_EQ(next.stderr_bytes, "");
      if (content == std::string(RECORD)) {
        EXPECT_EQ(next.stdout_bytes, "");
        for (const std::string& name : entries(home())) {
          if (name.rfind(std::string(SHOWN_VERSIONS_NAME) + ".tmp-", 0) == 0) {
            fs::remove(home() / name);
          }
        }
      } else {
        EXPECT_TRUE(is_primer_line(next.stdout_bytes));
      }
      expect_recorded_and_tidy();
    }
    RecordProperty(std::string(start.name) + " runs", static_cast<int>(runs));
    if (HasFailure() != failed_before) continue;  // the first failing run says enough
    EXPECT_TRUE(completed) << "a run was still killed after 500 kill points";
    // The kills covered the windows that matter: primer shown but not yet
    // recorded, a temporary file written but not yet renamed, and recorded.
    EXPECT_GT(recorded, 0);
    EXPECT_GT(shown_not_recorded, 0);
    EXPECT_GT(temporary_left, 0);
  }
}

// What a call is doing, as far as choosing a fault is concerned.
struct CallView {
  const SyscallEntry& entry;
  const std::string& path;  // the path the call names, if any
  bool temporary_open;      // the temporary sentinel has been opened
  bool renamed;             // a rename has been made (or tried)
};

bool is_call(const CallView& call, const std::vector<long>& numbers) {
  for (const long number : numbers) {
    if (call.entry.number == static_cast<std::uint64_t>(number)) return true;
  }
  return false;
}

struct Fault {
  std::function<bool(const CallView&)> matches;  // the first matching call fails
  int error;
};

// Every I/O step of a first run, made to fail in turn: one line on stderr
// saying which step failed, and that the primer will be shown again exactly
// when it was shown and not recorded; no sentinel; no temporary file left
// (or, where even its removal failed, none after the next call); the next
// call shows the primer. Where only the flush after a rename failed, or
// only the list's rename, the record stands and the next call is silent;
// where only the sentinel's rename failed, the list holds the version and
// the next call is silent too. A read that fails on a primed home is an
// error, never a primer. A file system without locks is no failure: the
// call records as usual, and leaves another call's fresh temporary file
// alone.
TEST_F(HookCrashTest, FailedIoAtEachStepIsReportedAndRecordsNothing) {
  if (!can_inject_failures()) GTEST_SKIP() << "failure injection is implemented for x86-64 only";
  const std::string home_path = home().string();
  const std::string sentinel_path = sentinel().string();
  const std::string lock_path = lock().string();
  const std::string temporary_prefix = sentinel_path + ".tmp-";
  auto opens = [](const std::string& path) {
    return [path](const CallView& c) { return is_call(c, {SYS_openat}) && c.path == path; };
  };
  int sentinel_opens = 0;
  auto second_open_of_sentinel = [&](const CallView& c) {
    return is_call(c, {SYS_openat}) && c.path == sentinel_path && ++sentinel_opens == 2;
  };
  auto opens_temporary = [&](const CallView& c) {
    return is_call(c, {SYS_openat}) && c.path.rfind(temporary_prefix, 0) == 0;
  };
  auto on_temporary = [](std::vector<long> numbers) {
    return [numbers](const CallView& c) {
      return c.temporary_open && is_call(c, numbers) && c.entry.args[0] > 2;
    };
  };
  auto any = [](std::vector<long> numbers) {
    return [numbers](const CallView& c) { return is_call(c, numbers); };
  };
  auto after_rename = [](std::vector<long> numbers) {
    return [numbers](const CallView& c) { return c.renamed && is_call(c, numbers); };
  };
  // The n-th call of `numbers` (from 1) in the row's call.
  std::map<std::string, int> counts;
  auto nth = [&counts](std::vector<long> numbers, int n, std::string key) {
    return [numbers, n, key, &counts](const CallView& c) {
      return is_call(c, numbers) && ++counts[key] == n;
    };
  };
  // The first read once `path` has been opened: that file's (descriptors
  // 0 to 2 are the streams; a dynamic loader reads its libraries before).
  auto reads_after_opening = [&](std::string path) {
    return [path, &counts](const CallView& c) {
      if (is_call(c, {SYS_openat}) && c.path == path) counts[path] = 1;
      return counts[path] == 1 && is_call(c, {SYS_read, SYS_pread64}) && c.entry.args[0] > 2;
    };
  };
  const std::vector<long> RENAMES = {SYS_rename, SYS_renameat, SYS_renameat2};
  const std::vector<long> FLUSHES = {SYS_fsync, SYS_fdatasync};
  const std::string list_path = (home() / SHOWN_VERSIONS_NAME).string();

  // What the home holds before the call, beyond an empty home.
  enum class Before { NOTHING, PRIMED, LISTED, FRESH_TEMPORARY };
  struct Row {
    const char* name;
    std::vector<Fault> faults;
    const char* phrase;           // expected on stderr; nullptr: nothing on stderr
    bool primer_shown;            // the primer was written before the failure: only the rename
                                  // comes after it, since the record is prepared first
    bool home_missing = false;    // the home does not exist before the call
    bool temporary_left = false;  // the temporary file may outlive this call
    bool recorded = false;        // the record stands all the same
    bool listed_only = false;     // the sentinel could not be put in place; the list holds
                                  // the version, so the next call is silent
    Before before = Before::NOTHING;
  };
  const Row rows[] = {
      {"opening the sentinel", {{opens(sentinel_path), EACCES}}, "opening the sentinel", false},
      {"creating the home",
       {{[&](const CallView& c) {
           return is_call(c, {SYS_mkdir, SYS_mkdirat}) && c.path == home_path;
         },
         EACCES}},
       "creating the plugin home",
       false,
       true},
      {"opening the lock", {{opens(lock_path), EACCES}}, "opening the lock", false},
      {"taking the lock", {{any({SYS_flock}), EIO}}, "locking", false},
      // No locks on the file system (NFS without a lock manager, some FUSE
      // file systems and overlays): the call goes on without one.
      {"no locks: ENOLCK", {{any({SYS_flock}), ENOLCK}}, nullptr, true},
      {"no locks: EOPNOTSUPP", {{any({SYS_flock}), EOPNOTSUPP}}, nullptr, true},
      {"no locks: ENOSYS", {{any({SYS_flock}), ENOSYS}}, nullptr, true},
      // Without the lock a temporary file may be a live call's: one written
      // a moment ago stays.
      {"no locks: another call's fresh temporary file stays",
       {{any({SYS_flock}), ENOLCK}},
       nullptr,
       true,
       false,
       false,
       false,
       false,
       Before::FRESH_TEMPORARY},
      // A read that fails is an error, never the end of the record: a primed
      // home read short would show the primer again.
      {"reading the sentinel of a primed home",
       {{reads_after_opening(sentinel_path), EIO}},
       "reading the sentinel",
       false,
       false,
       false,
       false,
       false,
       Before::PRIMED},
      {"reading the list that holds the version",
       {{reads_after_opening(list_path), EIO}},
       "reading the list of shown versions",
       false,
       false,
       false,
       false,
       false,
       Before::LISTED},
      {"reading the sentinel under the lock",
       {{second_open_of_sentinel, EIO}},
       "opening the sentinel",
       false},
      {"listing the home for stale temporaries (ignored)",
       {{opens(home_path), EMFILE}},
       nullptr,
       true},
      {"writing the primer",
       {{[](const CallView& c) { return is_call(c, {SYS_write}) && c.entry.args[0] == 1; }, EIO}},
       "writing the primer to standard output",
       false},
      {"creating the temporary sentinel",
       {{opens_temporary, ENOSPC}},
       "creating a temporary sentinel",
       false},
      {"writing the temporary sentinel",
       {{on_temporary({SYS_write}), ENOSPC}},
       "writing the temporary sentinel",
       false},
      {"flushing the temporary sentinel",
       {{on_temporary({SYS_fsync, SYS_fdatasync}), EIO}},
       "flushing the temporary sentinel",
       false},
      {"closing the temporary sentinel",
       {{on_temporary({SYS_close}), EIO}},
       "closing the temporary sentinel",
       false},
      // The sentinel cannot be put in place: the list keeps the version.
      {"renaming the temporary sentinel",
       {{nth(RENAMES, 1, "rename"), EXDEV}},
       "replacing the sentinel",
       true,
       false,
       false,
       false,
       true},
      {"renaming the sentinel and the list",
       {{nth(RENAMES, 1, "rename"), EXDEV}, {nth(RENAMES, 2, "rename"), EXDEV}},
       "replacing the sentinel",
       true},
      {"renaming the list",
       {{nth(RENAMES, 2, "rename"), EXDEV}},
       "replacing the list of shown versions",
       true,
       false,
       false,
       true},
      {"flushing the home after the rename",
       {{after_rename(FLUSHES), EIO}},
       "flushing the plugin home",
       true,
       false,
       false,
       true},
      {"flushing the home after the list's rename",
       {{[&](const CallView& c) {
           return c.renamed && is_call(c, FLUSHES) && ++counts["flush"] == 2;
         },
         EIO}},
       "flushing the plugin home",
       true,
       false,
       false,
       true},
      {"renaming, then removing the temporary sentinel",
       {{nth(RENAMES, 1, "rename"), EIO}, {any({SYS_unlink, SYS_unlinkat}), EIO}},
       "replacing the sentinel",
       true,
       false,
       true,
       false,
       true},
  };

  const std::string fresh_temporary = list_path + ".tmp-Fresh1";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home());
    if (!row.home_missing) fs::create_directory(home());
    switch (row.before) {
      case Before::NOTHING:
        break;
      case Before::PRIMED:
        prime();
        break;
      case Before::LISTED:
        std::ofstream(sentinel()) << R"({"version":"1.0"})";
        std::ofstream(list_path) << "\"1.0\"\n\"" << VERSION << "\"\n";
        break;
      case Before::FRESH_TEMPORARY:
        std::ofstream(fresh_temporary) << "another call's";
        break;
    }
    counts.clear();
    sentinel_opens = 0;
    bool temporary_open = false;
    bool renamed = false;
    std::vector<bool> used(row.faults.size(), false);
    std::string why_not;
    const std::optional<TracedRun> traced = run_traced(
        PAYLOAD, options(),
        [&](const SyscallEntry& entry) {
          const std::string path = path_argument(entry);
          const CallView call{entry, path, temporary_open, renamed};
          EntryDecision decision;
          for (std::size_t i = 0; i < row.faults.size(); ++i) {
            if (!used[i] && row.faults[i].matches(call)) {
              used[i] = true;
              decision.fail_with = row.faults[i].error;
              break;
            }
          }
          if (decision.fail_with == 0 && path.rfind(temporary_prefix, 0) == 0 &&
              is_call(call, {SYS_openat})) {
            temporary_open = true;
          }
          renamed = renamed || is_call(call, {SYS_rename, SYS_renameat, SYS_renameat2});
          return decision;
        },
        why_not);
    if (!traced) GTEST_SKIP() << why_not;
    ASSERT_EQ(traced->trace.error, "");
    for (std::size_t i = 0; i < used.size(); ++i) {
      EXPECT_TRUE(used[i]) << "fault " << i << " never hit";
    }
    const ChildResult& result = traced->child;

    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    if (row.phrase == nullptr) {
      EXPECT_EQ(result.stderr_bytes, "");
      EXPECT_TRUE(is_primer_line(result.stdout_bytes));
      if (row.before == Before::FRESH_TEMPORARY) {
        EXPECT_TRUE(fs::exists(fresh_temporary)) << "another call's temporary file was removed";
        fs::remove(fresh_temporary);
      }
      expect_recorded_and_tidy();
      continue;
    }
    EXPECT_TRUE(is_one_error_line(result.stderr_bytes, row.phrase));
    if (row.before == Before::PRIMED || row.before == Before::LISTED) {
      EXPECT_EQ(result.stdout_bytes, "") << "a record that could not be read showed the primer";
      EXPECT_EQ(run().stdout_bytes, "") << "the record stands: the next call is silent";
      continue;
    }
    if (row.listed_only) {
      EXPECT_TRUE(is_primer_line(result.stdout_bytes));
      EXPECT_NE(result.stderr_bytes.find("the version is recorded in shown-versions.jsonl"),
                std::string::npos)
          << result.stderr_bytes;
      EXPECT_EQ(run().stdout_bytes, "") << "the list holds the version: the next call is silent";
      EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
      if (!row.temporary_left) {
        EXPECT_FALSE(has_temporary(home()));
      }
      continue;
    }
    const bool shown_again = row.primer_shown && !row.recorded;
    EXPECT_EQ(result.stderr_bytes.find("will be shown again") != std::string::npos, shown_again)
        << result.stderr_bytes;
    if (row.primer_shown) {
      EXPECT_TRUE(is_primer_line(result.stdout_bytes));
    } else {
      EXPECT_EQ(result.stdout_bytes, "");
    }
    if (row.recorded) {
      EXPECT_EQ(run().stdout_bytes, "") << "the record stands: the next call is silent";
      expect_recorded_and_tidy();
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
    if (!row.temporary_left) {
      EXPECT_FALSE(has_temporary(home()));
    }

    const ChildResult next = run();
    EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
    expect_recorded_and_tidy();
  }
}

}  // namespace
}  // namespace vrim_tests
