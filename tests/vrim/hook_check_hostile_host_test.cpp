// `vrim hook-check` run the way a hostile host or a broken machine would run
// it: standard input closed, a directory, non-blocking with a late payload,
// or 100 MiB long; a standard output nobody reads; a 64 KiB stack; a full
// disk, a read-only home, a name too long; no HOME at all. Every call exits
// 0 and says at most one line; none shows a primer it cannot record.
//
// The calls are started here with fork and exec rather than the shared child
// runner (tests/support/child_runner.h), since each needs a standard stream
// set up in a way the runner does not offer: input closed, a directory,
// non-blocking and late; output full and never read.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim::testing_support {
namespace {

using namespace std::chrono_literals;

enum class Input {
  kPayload,          // a pipe: the payload, then end of file
  kLateNonBlocking,  // a non-blocking pipe, empty at first; the payload comes later
  kClosed,           // descriptor 0 closed
  kDirectory,        // a directory open on descriptor 0
};

enum class Output {
  kDrained,    // a pipe the host reads
  kNeverRead,  // a full blocking pipe that nobody reads while the call runs
};

struct Call {
  Input input = Input::kPayload;
  std::string payload = std::string(PAYLOAD);
  Output output = Output::kDrained;
  std::optional<rlim_t> stack_limit;
  std::optional<uid_t> run_as;
  std::vector<std::string> env;  // the complete environment
};

struct Answer {
  int wait_status = -1;
  std::string out;  // for kNeverRead: what followed the filler
  std::string err;
  std::size_t payload_written = 0;  // bytes of the payload the host got written
  bool exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
};

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Runs one call as described; the directory for kDirectory is `scratch`.
Answer run_call(const Call& call, const fs::path& scratch) {
  int in[2] = {-1, -1}, out[2], err[2];
  if (call.input == Input::kPayload || call.input == Input::kLateNonBlocking) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    if (call.input == Input::kLateNonBlocking) {
      EXPECT_EQ(::fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    }
  }
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::size_t filler = 0;
  if (call.output == Output::kNeverRead) {
    EXPECT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(out[1], block.data(), block.size())) > 0;) filler += n;
    EXPECT_EQ(::fcntl(out[1], F_SETFL, 0), 0);  // blocking, as a host's pipe is
  }
  const int directory = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  std::vector<std::string> argv_text = {VRIM_BINARY, "hook-check"};
  std::vector<char*> argv, envp;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = call.env;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (call.input == Input::kClosed) {
      ::close(STDIN_FILENO);
    } else if (call.input == Input::kDirectory) {
      ::dup2(directory, STDIN_FILENO);
    } else {
      ::dup2(in[0], STDIN_FILENO);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (call.stack_limit) {
      const rlimit limit{*call.stack_limit, *call.stack_limit};
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
    }
    if (call.run_as && (::setgid(*call.run_as) != 0 || ::setuid(*call.run_as) != 0)) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (directory >= 0) ::close(directory);

  Answer answer;
  std::thread host_writes([&] {
    if (in[1] < 0) return;
    if (call.input == Input::kLateNonBlocking) std::this_thread::sleep_for(300ms);
    std::string_view rest = call.payload;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), std::min<std::size_t>(rest.size(), 1 << 16));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EPIPE: the call closed its input early
      rest.remove_prefix(static_cast<std::size_t>(n));
      answer.payload_written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string err_text;
  std::thread drain_err([&] { err_text = read_to_end(err[0]); });
  std::string out_text;
  if (call.output == Output::kDrained) out_text = read_to_end(out[0]);
  while (::waitpid(pid, &answer.wait_status, 0) < 0 && errno == EINTR) {
  }
  if (call.output == Output::kNeverRead) {
    out_text = read_to_end(out[0]);
    EXPECT_GE(out_text.size(), filler);
    out_text.erase(0, filler);
  }
  host_writes.join();
  drain_err.join();
  ::close(out[0]);
  ::close(err[0]);
  answer.out = out_text;
  answer.err = err_text;
  return answer;
}

class HookHostileHostTest : public HookProcessTest {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  Call call_in(const fs::path& home) const {
    Call call;
    call.env = options(home).environment.apply(environ);
    return call;
  }
  Call call() const { return call_in(home()); }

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

void set_env(Call& call, const std::string& assignment) {
  const std::string name = assignment.substr(0, assignment.find('=') + 1);
  std::erase_if(call.env, [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
  if (assignment.size() > name.size()) call.env.push_back(assignment);
}

// Standard input and the stack as a host or a machine may leave them.
TEST_F(HookHostileHostTest, InputAndStackAsTheHostLeavesThem) {
  const std::string hundred_mib =
      R"({"session_id":"s","tool_input":{"content":")" + std::string(100u << 20, 'x') + R"("}})";
  const std::string deep = R"({"a":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  enum class Expect { kSilent, kPrimer };
  struct Row {
    const char* name;
    Input input;
    const std::string* payload;  // nullptr: PAYLOAD
    bool echo_guard;
    bool primed;
    std::optional<rlim_t> stack_limit;
    Expect expect;
  };
  const Row rows[] = {
      {"echo guard, stdin closed", Input::kClosed, nullptr, true, false, {}, Expect::kSilent},
      {"echo guard, directory on stdin",
       Input::kDirectory,
       nullptr,
       true,
       false,
       {},
       Expect::kSilent},
      {"echo guard, 100 MiB payload",
       Input::kPayload,
       &hundred_mib,
       true,
       false,
       {},
       Expect::kSilent},
      {"primed home, 100 MiB payload",
       Input::kPayload,
       &hundred_mib,
       false,
       true,
       {},
       Expect::kSilent},
      {"primed home, stdin closed", Input::kClosed, nullptr, false, true, {}, Expect::kSilent},
      {"primed home, directory on stdin",
       Input::kDirectory,
       nullptr,
       false,
       true,
       {},
       Expect::kSilent},
      {"non-blocking stdin, payload comes late",
       Input::kLateNonBlocking,
       nullptr,
       false,
       false,
       {},
       Expect::kPrimer},
      {"non-blocking stdin, primed home",
       Input::kLateNonBlocking,
       nullptr,
       false,
       true,
       {},
       Expect::kSilent},
      {"64 KiB stack, first run", Input::kPayload, nullptr, false, false, rlim_t{64} << 10,
       Expect::kPrimer},
      {"64 KiB stack, a million levels of nesting", Input::kPayload, &deep, false, false,
       rlim_t{64} << 10, Expect::kPrimer},
      {"64 KiB stack, primed home", Input::kPayload, &hundred_mib, false, true, rlim_t{64} << 10,
       Expect::kSilent},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (SANITIZER_BUILD && row.stack_limit) continue;  // the sanitizer runtime needs more
    fs::remove_all(home());
    if (row.primed) prime();
    Call c = call();
    c.input = row.input;
    if (row.payload != nullptr) c.payload = *row.payload;
    if (row.echo_guard) set_env(c, "VRIM_ECHO_COMMUNE=1");
    c.stack_limit = row.stack_limit;
    const Answer answer = run_call(c, scratch());
    EXPECT_TRUE(answer.exited_zero()) << "wait status " << answer.wait_status;
    EXPECT_EQ(answer.err, "");
    if (row.input == Input::kPayload) {
      EXPECT_EQ(answer.payload_written, c.payload.size()) << "the host's write failed";
    }
    if (row.expect == Expect::kPrimer) {
      EXPECT_TRUE(is_primer_line(answer.out));
      expect_recorded_and_tidy();
    } else {
      EXPECT_EQ(answer.out, "");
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
  Call c = call();
  c.output = Output::kNeverRead;
  const Answer answer = run_call(c, scratch());
  EXPECT_TRUE(answer.exited_zero()) << "wait status " << answer.wait_status;
  EXPECT_EQ(answer.out, "") << "nothing beyond what the pipe already held";
  EXPECT_TRUE(is_one_error_line(answer.err, "nobody read it within 5000 ms; not recorded"));
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_FALSE(has_temporary(home()));

  const Answer next = run_call(call(), scratch());
  EXPECT_TRUE(is_primer_line(next.out)) << next.err;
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
    Call c = call();
    set_env(c, "QEL_HOME=");
    set_env(c, "HOME=");
    if (std::string(home_value) == "HOME=") c.env.push_back("HOME=");  // set but empty
    c.run_as = kNobody;
    const Answer answer = run_call(c, scratch());
    EXPECT_TRUE(answer.exited_zero());
    EXPECT_EQ(answer.out, "");
    EXPECT_TRUE(is_one_error_line(answer.err, "creating the plugin home " + database_home));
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
    const Answer answer = run_call(call_in(disk_home), scratch());
    EXPECT_TRUE(answer.exited_zero());
    EXPECT_EQ(answer.out, "") << "a primer that cannot be recorded is not shown";
    EXPECT_TRUE(is_one_error_line(answer.err, "No space left on device"));
    EXPECT_FALSE(fs::exists(disk_home / SENTINEL_NAME));
    EXPECT_FALSE(has_temporary(disk_home));
  }
  fs::remove(mount_point() / "fill");
  const Answer freed = run_call(call_in(disk_home), scratch());
  EXPECT_TRUE(is_primer_line(freed.out)) << freed.err;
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

  const Answer answer = run_call(call_in(fresh), scratch());
  EXPECT_TRUE(answer.exited_zero());
  EXPECT_EQ(answer.out, "");
  EXPECT_TRUE(is_one_error_line(answer.err, "Read-only file system"));

  const Answer silent = run_call(call_in(primed), scratch());
  EXPECT_TRUE(silent.exited_zero());
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
}

TEST_F(HookBrokenHomeTest, NameTooLongForTheTemporarySentinelShowsNoPrimer) {
  // PATH_MAX counts the final NUL; the lock's name is 22 bytes and fits, the
  // temporary sentinel's 33 do not.
  fs::path deep = scratch();
  const std::size_t length = PATH_MAX - 1 - 33 + 2;
  while (deep.string().size() + 1 < length) {
    deep /= std::string(std::min<std::size_t>(length - deep.string().size() - 1, 200), 'd');
    fs::create_directory(deep);
  }
  const Answer answer = run_call(call_in(deep), scratch());
  EXPECT_TRUE(answer.exited_zero());
  EXPECT_EQ(answer.out, "");
  EXPECT_TRUE(is_one_error_line(answer.err, "File name too long"));
  EXPECT_FALSE(fs::exists(deep / SENTINEL_NAME));
}

}  // namespace
}  // namespace vrim::testing_support
