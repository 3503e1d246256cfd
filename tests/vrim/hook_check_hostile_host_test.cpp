// `vrim hook-check` on a machine as a broken one leaves it (POSIX): a full
// disk, a read-only home, a name too long; no HOME at all. Every call exits
// 0 and says at most one line; none shows a primer it cannot record. What a
// host does to the call's standard streams is in hook_check_streams_test.cpp.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "extras/long_path.h"
#include "hook_process_fixture.h"

namespace vrim_tests {
namespace {

using namespace std::chrono_literals;

class HookHostileHostTest : public HookProcessTest {};

// With neither QEL_HOME nor HOME, the home comes from the user database. Run
// as "nobody", whose database home does not exist, so that no real home is
// touched: the error names that home.
TEST_F(HookHostileHostTest, HomeFromTheUserDatabaseWithoutQelHomeAndHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the call as another user";
  constexpr uid_t NOBODY = 65534;
  const passwd* entry = ::getpwuid(NOBODY);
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
    extras(request).posix.run_as = NOBODY;
    const ChildResult answer = run(PAYLOAD, request);
    EXPECT_TRUE(answer.status.success()) << answer.status.debug();
    EXPECT_EQ(answer.stdout_bytes, "");
    EXPECT_TRUE(
        is_one_error_line(answer.stderr_bytes, "creating the plugin home " + database_home));
  }
}

// A user the files database does not list (an LDAP or SSSD user, say),
// with neither QEL_HOME nor HOME: the call says it knows no home, and
// --version, which needs none, answers. Neither may crash in the user
// database's lookup.
TEST_F(HookHostileHostTest, UserTheDatabaseDoesNotListGetsAnErrorLineNotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the call as another user";
  constexpr std::uint32_t UNLISTED = 4242;
  if (::getpwuid(UNLISTED) != nullptr) GTEST_SKIP() << "user 4242 is listed here";
  ChildRequest request = options();
  request.environment.remove("QEL_HOME");
  request.environment.remove("HOME");
  extras(request).posix.run_as = UNLISTED;
  const ChildResult answer = run(PAYLOAD, request);
  EXPECT_EQ(answer.status.debug(), "exit status: 0");
  EXPECT_EQ(answer.stdout_bytes, "");
  EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, "locating the plugin home"));

  request.arguments = {"--version"};
  const ChildResult version = run("", request);
  EXPECT_EQ(version.status.debug(), "exit status: 0");
  EXPECT_EQ(version.stdout_bytes, "vrim " + std::string(VERSION) + "\n");
}

// A file-size limit that the temporary sentinel cannot stay under: the call
// is not killed by SIGXFSZ, shows no primer, records nothing and says why;
// once the limit is gone the primer comes.
TEST_F(HookHostileHostTest, FileSizeLimitIsAnErrorLineNotAKill) {
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{8}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    fs::remove_all(home());
    ChildRequest request = options();
    extras(request).posix.limits = {{RLIMIT_FSIZE, limit}};
    const ChildResult answer = run(PAYLOAD, request);
    EXPECT_EQ(answer.status.debug(), "exit status: 0");
    EXPECT_EQ(answer.stdout_bytes, "") << "a primer that cannot be recorded is not shown";
    EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, "File too large"));
    EXPECT_FALSE(fs::exists(sentinel()));
    EXPECT_FALSE(has_temporary(home()));
    const ChildResult next = run();
    EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
  }
}

// Whatever umask the host runs it under (one that takes the owner's own
// permissions too), the home and its files are the owner's: the primer
// comes once, then silence. Run as an ordinary user, whom permissions stop.
TEST_F(HookHostileHostTest, OddUmaskStillGivesTheOwnerItsHome) {
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(scratch().c_str(), 65534, 65534), 0);
  }
  for (const std::uint32_t mask : {0177u, 0777u}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(home());
    ChildRequest request = options();
    extras(request).posix.umask = mask;
    if (as_root) extras(request).posix.run_as = 65534;
    const ChildResult first = run(PAYLOAD, request);
    EXPECT_TRUE(is_primer_line(first.stdout_bytes)) << first.stderr_bytes;
    const ChildResult second = run(PAYLOAD, request);
    EXPECT_EQ(second.stdout_bytes, "");
    EXPECT_EQ(second.stderr_bytes, "");
    EXPECT_EQ(fs::status(home()).permissions(), fs::perms::owner_all);
    expect_recorded_and_tidy();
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

// A home on a file system that keeps no modes: chmod and fchmod answer
// EPERM, as on vfat, exFAT, CIFS or a Windows drive under WSL. Here a real
// one, bindfs (FUSE) with --chmod-deny; the modes are best effort, and the
// home, the lock and the record are made and used all the same.
TEST_F(HookBrokenHomeTest, HomeOnAFileSystemWithoutModesIsPrimedOnce) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE device to mount with";
  const fs::path source = scratch() / "fuse-source";
  fs::create_directories(source);
  fs::create_directories(mount_point());
  runner::ChildRequest mount;
  mount.program = "/usr/bin/bindfs";
  mount.arguments = {"--chmod-deny", source.string(), mount_point().string()};
  mount.time_limit = std::chrono::seconds(30);
  if (!fs::exists(mount.program)) GTEST_SKIP() << "bindfs is not installed";
  const runner::ChildResult mounted = runner::run_child(mount);
  if (!mounted.status.success())
    GTEST_SKIP() << "bindfs cannot mount here: " << mounted.stderr_bytes;
  mounted_ = true;
  const fs::path home = mount_point() / "home";
  ASSERT_NE(::chmod(mount_point().c_str(), 0700), 0) << "the mount keeps modes after all";

  const ChildResult first = run(PAYLOAD, options(home));
  EXPECT_TRUE(first.status.success()) << first.status.debug();
  EXPECT_EQ(first.stderr_bytes, "");
  EXPECT_TRUE(is_primer_line(first.stdout_bytes));
  const ChildResult second = run(PAYLOAD, options(home));
  EXPECT_EQ(second.stdout_bytes, "");
  EXPECT_EQ(second.stderr_bytes, "");
  expect_recorded_and_tidy(home);
}

// A sentinel that rename cannot replace, each way root can make one: a file
// mounted over it (EBUSY) and an immutable file (EPERM). The primer comes
// once, with a line that says the version is kept in the list of shown
// versions, and the calls after it are silent.
TEST_F(HookBrokenHomeTest, SentinelThatCannotBeReplacedShowsThePrimerOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount or an immutable file needs root";
  const auto immutable = [](const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  const struct {
    const char* name;
    const char* why;  // the system's words for the failed rename
  } pins[] = {{"a file mounted over it", "Device or resource busy"},
              {"an immutable file", "Operation not permitted"}};
  for (const auto& pin : pins) {
    SCOPED_TRACE(pin.name);
    fs::remove_all(home());
    fs::create_directories(home());
    const std::string older = R"({"version":"1.0.0"})";
    std::ofstream(sentinel(), std::ios::binary) << older;
    const fs::path over = scratch() / "mounted-over";
    std::ofstream(over, std::ios::binary) << older;
    const bool mounted = std::string_view(pin.name) == "a file mounted over it";
    const bool pinned =
        mounted ? ::mount(over.c_str(), sentinel().c_str(), nullptr, MS_BIND, nullptr) == 0
                : immutable(sentinel(), true);
    if (!pinned) GTEST_SKIP() << "cannot make " << pin.name << " here: " << std::strerror(errno);

    const ChildResult first = run();
    const ChildResult second = run();
    const ChildResult third = run();
    if (mounted) {
      ::umount2(sentinel().c_str(), MNT_DETACH);
    } else {
      immutable(sentinel(), false);
    }
    EXPECT_TRUE(is_primer_line(first.stdout_bytes)) << first.stderr_bytes;
    EXPECT_TRUE(is_one_error_line(first.stderr_bytes, pin.why));
    EXPECT_NE(first.stderr_bytes.find("the version is recorded in shown-versions.jsonl, so its "
                                      "primer is not shown again"),
              std::string::npos)
        << first.stderr_bytes;
    for (const ChildResult* later : {&second, &third}) {
      EXPECT_EQ(later->stdout_bytes, "") << "the primer came again";
      EXPECT_EQ(later->stderr_bytes, "");
    }
    EXPECT_EQ(regular_file_content(sentinel()), older);
    EXPECT_FALSE(has_temporary(home()));
  }
}

TEST_F(HookBrokenHomeTest, NameTooLongForTheTemporarySentinelShowsNoPrimer) {
  // PATH_MAX counts the final NUL; the lock's name is 22 bytes and fits, the
  // temporary sentinel's 33 do not.
  const fs::path deep = runner::make_path_of_length(scratch(), PATH_MAX - 1 - 33 + 2);
  const ChildResult answer = run(PAYLOAD, options(deep));
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stdout_bytes, "");
  EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, "File name too long"));
  EXPECT_FALSE(fs::exists(deep / SENTINEL_NAME));
}

}  // namespace
}  // namespace vrim_tests
