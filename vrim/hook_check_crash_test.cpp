// `vrim hook-check` killed, or failing on I/O, at any step of a first run:
// the sentinel is either the old one or a complete new one, it is recorded
// only after the whole primer reached standard output, and no temporary file
// outlives the next call.

#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim::testing_support {
namespace {

bool is_temporary(const std::string& name) {
  return name.rfind(std::string(SENTINEL_NAME) + ".tmp-", 0) == 0;
}

bool has_temporary(const fs::path& home) {
  for (const std::string& name : entries(home)) {
    if (is_temporary(name)) return true;
  }
  return false;
}

class HookCrashTest : public HookProcessTest {};

// Standard output that cannot take the primer: nothing is recorded, so the
// next call shows it again.
TEST_F(HookCrashTest, PrimerThatCannotBeWrittenIsNotRecorded) {
  struct Case {
    const char* name;
    ChildStdout stdout_to;
    bool close_reader;  // the host closed its end of the pipe
    const char* why;
  };
  const Case cases[] = {
      {"host closed the pipe", ChildStdout::kPipe, true, "Broken pipe"},
      {"stdout is /dev/full", ChildStdout::kDevFull, false, "No space left on device"},
      {"stdout is not open", ChildStdout::kClosed, false, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    ChildOptions opts = options();
    opts.stdout_to = c.stdout_to;
    std::string error;
    ChildProcess child = ChildProcess::start(opts, error);
    ASSERT_TRUE(child.started()) << error;
    if (c.close_reader) child.close_stdout_reader();
    const ChildResult result = child.finish(PAYLOAD);

    EXPECT_TRUE(result.exited_with(0)) << result.describe_status();
    EXPECT_TRUE(is_one_error_line(result.err, "writing the primer to standard output"));
    EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
    EXPECT_FALSE(has_temporary(home()));
    for (const std::string& name : entries(home())) EXPECT_EQ(name, LOCK_NAME);

    const ChildResult next = run();
    EXPECT_TRUE(is_primer_line(next.out)) << next.err;
    expect_recorded_and_tidy();
  }
}

// Kills a first run at the entry of its k-th system call after it started
// reading its input, for every k until a run completes. The calls are
// counted from the first read of standard input, so that the dynamic loader's
// calls (and, in a sanitizer build, the runtime's) do not multiply the runs.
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
    for (std::size_t k = 1; !completed && k < 1000 && HasFailure() == failed_before; ++k) {
      SCOPED_TRACE("killed at system call " + std::to_string(k));
      ++runs;
      fs::remove_all(home());
      if (start.old_sentinel) {
        fs::create_directory(home());
        std::ofstream(sentinel()) << *start.old_sentinel;
      }
      std::size_t counted = 0;
      std::string why_not;
      const std::optional<TracedRun> traced = run_traced(
          PAYLOAD, options(),
          [&](const SyscallEntry& call) {
            if (counted == 0 && !(call.number == SYS_read && call.args[0] == 0)) return EntryDecision{};
            return EntryDecision{.kill = ++counted == k};
          },
          why_not);
      if (!traced) GTEST_SKIP() << why_not;
      ASSERT_EQ(traced->trace.error, "");
      const ChildResult& killed = traced->child;
      completed = killed.exited_with(0);
      if (!completed) {
        ASSERT_TRUE(WIFSIGNALED(killed.wait_status) && WTERMSIG(killed.wait_status) == SIGKILL)
            << killed.describe_status();
      }

      // Standard output holds nothing or the whole envelope line.
      if (!killed.out.empty()) {
        EXPECT_TRUE(is_primer_line(killed.out));
      }
      // The sentinel is the old one, absent, or complete; recorded only
      // after the primer was written.
      const std::optional<std::string> content = regular_file_content(sentinel());
      if (content == std::string(RECORD)) {
        ++recorded;
        EXPECT_TRUE(is_primer_line(killed.out)) << "recorded without the primer on stdout";
      } else {
        EXPECT_EQ(content, start.old_sentinel);
        EXPECT_EQ(fs::exists(fs::symlink_status(sentinel())), start.old_sentinel.has_value());
        if (!killed.out.empty()) ++shown_not_recorded;
      }
      if (has_temporary(home())) ++temporary_left;

      // The next call finishes the job: it shows the primer exactly when
      // none was recorded, and leaves no temporary file behind.
      const ChildResult next = run();
      EXPECT_TRUE(next.exited_with(0)) << next.describe_status();
      EXPECT_EQ(next.err, "");
      if (content == std::string(RECORD)) {
        EXPECT_EQ(next.out, "");
      } else {
        EXPECT_TRUE(is_primer_line(next.out));
      }
      expect_recorded_and_tidy();
    }
    RecordProperty(std::string(start.name) + " runs", static_cast<int>(runs));
    if (HasFailure() != failed_before) continue;  // the first failing run says enough
    EXPECT_TRUE(completed) << "a run was still killed after 1000 system calls";
    // The kills covered the windows that matter: primer shown but not yet
    // recorded, a temporary file written but not yet renamed, and recorded.
    EXPECT_GT(recorded, 0);
    EXPECT_GT(shown_not_recorded, 0);
    EXPECT_GT(temporary_left, 0);
  }
}

}  // namespace
}  // namespace vrim::testing_support
