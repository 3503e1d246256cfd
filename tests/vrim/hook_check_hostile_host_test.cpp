// `vrim hook-check` run the way a hostile host or a broken machine would run
// it: standard input closed, a directory, non-blocking with a late payload,
// or 100 MiB long; a standard output nobody reads; a 64 KiB stack; a full
// disk, a read-only home, a name too long; no HOME at all. Every call exits
// 0 and says at most one line; none shows a primer it cannot record. Each
// call is set up and run by the shared child runner.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hook_process_fixture.h"
#include "support/long_path.h"

namespace vrim::testing_support {
namespace {

using namespace std::chrono_literals;

class HookHostileHostTest : public HookProcessTest {
 protected:
  void prime() const {
    fs::create_directories(home());
    std::ofstream(sentinel()) << RECORD;
  }

  bool has_temporary(const fs::path& dir) const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
};

// Standard input and the stack as a host or a machine may leave them.
TEST_F(HookHostileHostTest, InputAndStackAsTheHostLeavesThem) {
  const std::string hundred_mib =
      R"({"session_id":"s","tool_input":{"content":")" + std::string(100u << 20, 'x') + R"("}})";
  const std::string deep = R"({"a":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  enum class Expect { kSilent, kPrimer };
  struct Row {
    const char* name;
    ChildStdin stdin_from;
    const std::string* payload;  // nullptr: PAYLOAD; only where stdin is a pipe
    bool echo_guard;
    bool primed;
    std::optional<rlim_t> stack_limit;
    Expect expect;
  };
  const Row rows[] = {
      {"echo guard, stdin closed", ChildStdin::kClosed, nullptr, true, false, {}, Expect::kSilent},
      {"echo guard, directory on stdin",
       ChildStdin::kDirectory,
       nullptr,
       true,
       false,
       {},
       Expect::kSilent},
      {"echo guard, 100 MiB payload",
       ChildStdin::kPipe,
       &hundred_mib,
       true,
       false,
       {},
       Expect::kSilent},
      {"primed home, 100 MiB payload",
       ChildStdin::kPipe,
       &hundred_mib,
       false,
       true,
       {},
       Expect::kSilent},
      {"primed home, stdin closed", ChildStdin::kClosed, nullptr, false, true, {}, Expect::kSilent},
      {"primed home, directory on stdin",
       ChildStdin::kDirectory,
       nullptr,
       false,
       true,
       {},
       Expect::kSilent},
      {"non-blocking stdin, payload comes late",
       ChildStdin::kPipeNonBlocking,
       nullptr,
       false,
       false,
       {},
       Expect::kPrimer},
      {"non-blocking stdin, primed home",
       ChildStdin::kPipeNonBlocking,
       nullptr,
       false,
       true,
       {},
       Expect::kSilent},
      {"64 KiB stack, first run", ChildStdin::kPipe, nullptr, false, false, rlim_t{64} << 10,
       Expect::kPrimer},
      {"64 KiB stack, a million levels of nesting", ChildStdin::kPipe, &deep, false, false,
       rlim_t{64} << 10, Expect::kPrimer},
      {"64 KiB stack, primed home", ChildStdin::kPipe, &hundred_mib, false, true, rlim_t{64} << 10,
       Expect::kSilent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (SANITIZER_BUILD && row.stack_limit) continue;  // the sanitizer runtime needs more
    fs::remove_all(home());
    if (row.primed) prime();
    ChildRequest request = options();
    request.stdin_from = row.stdin_from;
    request.stdin_directory = scratch();
    // The payload comes once the call has found its input empty.
    if (row.stdin_from == ChildStdin::kPipeNonBlocking) request.input_delay = 300ms;
    if (row.echo_guard) request.environment.set("VRIM_ECHO_COMMUNE", "1");
    if (row.stack_limit) request.posix.limits.push_back({RLIMIT_STACK, *row.stack_limit});
    const bool piped =
        row.stdin_from == ChildStdin::kPipe || row.stdin_from == ChildStdin::kPipeNonBlocking;
    std::string_view payload;
    if (piped) payload = row.payload != nullptr ? std::string_view(*row.payload) : PAYLOAD;
    const ChildResult answer = run(payload, request);
    EXPECT_TRUE(answer.status.success()) << answer.status.debug();
    EXPECT_EQ(answer.stderr_bytes, "");
    if (row.stdin_from == ChildStdin::kPipe) {
      EXPECT_EQ(answer.input_written, payload.size()) << "the host's write failed";
    }
    if (row.expect == Expect::kPrimer) {
      EXPECT_TRUE(is_primer_line(answer.stdout_bytes));
      expect_recorded_and_tidy();
    } else {
      EXPECT_EQ(answer.stdout_bytes, "");
      if (row.primed) {
        EXPECT_EQ(regular_file_content(sentinel()), std::string(RECORD));
        EXPECT_EQ(entries(home()), std::vector<std::string>{std::string(SENTINEL_NAME)});
      } else {
        EXPECT_FALSE(fs::exists(home())) << "nothing created under the echo guard";
      }
    }
  }
}

// A host that never reads the call's standard output: the call gives up at
// its bound, says so in one line, records nothing and lets go of the lock,
// so the next call in the home works.
TEST_F(HookHostileHostTest, StandardOutputNobodyReadsIsBounded) {
  ChildRequest request = options();
  request.stdout_to = ChildStdout::kPipeFullNeverRead;
  const ChildResult answer = run(PAYLOAD, request);
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stdout_bytes, "") << "nothing beyond what the pipe already held";
  EXPECT_TRUE(
      is_one_error_line(answer.stderr_bytes, "nobody read it within 5000 ms; not recorded"));
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_FALSE(has_temporary(home()));

  const ChildResult next = run();
  EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
  expect_recorded_and_tidy();
}

// With neither QEL_HOME nor HOME, the home comes from the user database. Run
// as "nobody", whose database home does not exist, so that no real home is
// touched: the error names that home.
TEST_F(HookHostileHostTest, HomeFromTheUserDatabaseWithoutQelHomeAndHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the call as another user";
  constexpr uid_t kNobody = 65534;
  const passwd* entry = ::getpwuid(kNobody);
  if (entry == nullptr || entry->pw_dir == nullptr) GTEST_SKIP() << "no user 65534";
  const std::string database_home = entry->pw_dir;
  if (fs::exists(database_home)) GTEST_SKIP() << database_home << " exists; not touching it";
  for (const char* home_value : {"HOME=", "HOME"}) {
    SCOPED_TRACE(home_value);
    ChildRequest request = options();
    request.environment.remove("QEL_HOME");
    if (std::string(home_value) == "HOME=") {
      request.environment.set("HOME", "");  // set but empty
    } else {
      request.environment.remove("HOME");
    }
    request.posix.run_as = kNobody;
    const ChildResult answer = run(PAYLOAD, request);
    EXPECT_TRUE(answer.status.success()) << answer.status.debug();
    EXPECT_EQ(answer.stdout_bytes, "");
    EXPECT_TRUE(
        is_one_error_line(answer.stderr_bytes, "creating the plugin home " + database_home));
  }
}

// Homes on a file system that cannot take the record: a full disk and a
// read-only one (small tmpfs mounts, which need root), and a path that leaves
// no room for the temporary name. The primer is never shown, so it is never
// shown on every call either; a primed read-only home stays silent.
class HookBrokenHomeTest : public HookHostileHostTest {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(mount_point().c_str(), MNT_DETACH);
  }
  fs::path mount_point() const { return scratch() / "disk"; }

  // Mounts a 64 KiB tmpfs at mount_point(); false (with `why`) when not allowed.
  bool mount_small_disk(std::string& why) {
    fs::create_directories(mount_point());
    if (::mount("tmpfs", mount_point().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      why = std::string("cannot mount a tmpfs (needs root and CAP_SYS_ADMIN): ") +
            std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  bool remount_read_only() {
    return ::mount("tmpfs", mount_point().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  bool mounted_ = false;
};

TEST_F(HookBrokenHomeTest, FullDiskShowsNoPrimerOnAnyCall) {
  std::string why;
  if (!mount_small_disk(why)) GTEST_SKIP() << why;
  const fs::path disk_home = mount_point() / "home";
  fs::create_directory(disk_home);
  {
    std::ofstream fill(mount_point() / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()).flush(); ++i) {
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("call " + std::to_string(attempt + 1));
    const ChildResult answer = run(PAYLOAD, options(disk_home));
    EXPECT_TRUE(answer.status.success()) << answer.status.debug();
    EXPECT_EQ(answer.stdout_bytes, "") << "a primer that cannot be recorded is not shown";
    EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, "No space left on device"));
    EXPECT_FALSE(fs::exists(disk_home / SENTINEL_NAME));
    EXPECT_FALSE(has_temporary(disk_home));
  }
  fs::remove(mount_point() / "fill");
  const ChildResult freed = run(PAYLOAD, options(disk_home));
  EXPECT_TRUE(is_primer_line(freed.stdout_bytes)) << freed.stderr_bytes;
  expect_recorded_and_tidy(disk_home);
}

TEST_F(HookBrokenHomeTest, ReadOnlyHomeShowsNoPrimerAndAPrimedOneStaysSilent) {
  std::string why;
  if (!mount_small_disk(why)) GTEST_SKIP() << why;
  const fs::path fresh = mount_point() / "fresh";
  const fs::path primed = mount_point() / "primed";
  fs::create_directory(fresh);
  fs::create_directory(primed);
  std::ofstream(primed / SENTINEL_NAME) << RECORD;
  ASSERT_TRUE(remount_read_only()) << std::strerror(errno);

  const ChildResult answer = run(PAYLOAD, options(fresh));
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stdout_bytes, "");
  EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, "Read-only file system"));

  const ChildResult silent = run(PAYLOAD, options(primed));
  EXPECT_TRUE(silent.status.success()) << silent.status.debug();
  EXPECT_EQ(silent.stdout_bytes, "");
  EXPECT_EQ(silent.stderr_bytes, "");
}

TEST_F(HookBrokenHomeTest, NameTooLongForTheTemporarySentinelShowsNoPrimer) {
  // PATH_MAX counts the final NUL; the lock's name is 22 bytes and fits, the
  // temporary sentinel's 33 do not.
  const fs::path deep = support::make_path_of_length(scratch(), PATH_MAX - 1 - 33 + 2);
  const ChildResult answer = run(PAYLOAD, options(deep));
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stdout_bytes, "");
  EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, "File name too long"));
  EXPECT_FALSE(fs::exists(deep / SENTINEL_NAME));
}

}  // namespace
}  // namespace vrim::testing_support
