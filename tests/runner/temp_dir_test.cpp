// The temporary directory: where it is made, what it looks like, and that
// it goes with whatever a misbehaving child left in it.
#include "temp_dir.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "child_runner.h"
#include "extras/wine_share.h"
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extras/ordinary_user.h"
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace runner {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

TEST(TempDirTest, IsEmptyUnderTheTemporaryFolderAndRemovedWithItsContents) {
  fs::path path;
  {
    const TempDir dir("runner-test-");
    path = dir.path();
    EXPECT_EQ(path, fs::temp_directory_path() / path.filename());
    EXPECT_EQ(path.filename().string().rfind("runner-test-", 0), 0u);
    EXPECT_TRUE(fs::is_empty(path));
    fs::create_directory(path / "inner");
    std::ofstream(path / "inner" / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

// Read-only files and directories, as Go's os.WriteFile(..., 0444), Node's
// chmod 0o444 or git's object files leave them, go with the directory.
TEST(TempDirTest, ReadOnlyFilesAndDirectoriesAreRemoved) {
  fs::path path;
  {
    const TempDir dir("runner-test-");
    path = dir.path();
    fs::create_directory(path / "objects");
    std::ofstream(path / "objects" / "pack") << "x";
    std::ofstream(path / "record") << "x";
    for (const fs::path& made : {path / "objects" / "pack", path / "objects", path / "record"}) {
      ASSERT_TRUE(::SetFileAttributesW(
          made.wstring().c_str(),
          FILE_ATTRIBUTE_READONLY | (fs::is_directory(made) ? FILE_ATTRIBUTE_DIRECTORY : 0)))
          << made;
    }
  }
  EXPECT_FALSE(fs::exists(path));
}

// The Unix path of a Windows path, where Wine runs this (its kernel32 says).
std::string unix_path(const fs::path& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* unix = to_unix(path.wstring().c_str());
  if (unix == nullptr) return {};
  std::string result = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return result;
}

// Starts the Unix program `program` (a path under Z:) with `arguments`
// where Wine runs this, and waits up to 10 s for `done` to hold: Wine runs
// a Unix program, but hands back no process to wait for.
bool run_unix(const std::string& program, const std::vector<std::string>& arguments,
              const std::function<bool()>& done) {
  std::wstring command_line = L"\"" + fs::path(program).wstring() + L"\"";
  for (const std::string& argument : arguments) {
    command_line += L" \"" + fs::path(argument).wstring() + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &started)) {
    return false;
  }
  if (started.hThread != nullptr) ::CloseHandle(started.hThread);
  if (started.hProcess != nullptr) ::CloseHandle(started.hProcess);
  for (int tick = 0; tick < 1000 && !done(); ++tick) ::Sleep(10);
  return done();
}

// A link in the directory to a folder elsewhere, as a tool may leave one
// (its data directory linked to the user's own): the link goes, never what
// it points to. Under Wine the link is a Unix symbolic link, made through
// /bin/ln; Wine shows it as a reparse point but cannot remove it, so there
// only the folder's safety is checked. On Windows the link is a junction,
// and the directory goes whole.
TEST(TempDirTest, LinkToAFolderElsewhereIsNeverFollowed) {
  const TempDir outside("runner-outside-");
  std::ofstream(outside.path() / "one") << "1";
  std::ofstream(outside.path() / "two") << "2";
  fs::path path;
  {
    const TempDir dir("runner-test-");
    path = dir.path();
    const fs::path link = path / "vrimery";
    const auto linked = [&] { return fs::exists(link / "one"); };
    if (under_wine()) {
      const std::string from = unix_path(outside.path());
      const std::string to = unix_path(path) + "/vrimery";
      ASSERT_FALSE(from.empty());
      ASSERT_TRUE(run_unix("Z:\\bin\\ln", {"-s", from, to}, linked));
    } else {
      ChildRequest request;
      request.program = "C:\\Windows\\System32\\cmd.exe";
      request.arguments = {"/c", "mklink", "/J", link.string(), outside.path().string()};
      ASSERT_TRUE(run_child(request).status.success());
      ASSERT_TRUE(linked());
      // The junction itself read-only: removed all the same, and its
      // target keeps its attributes.
      const HANDLE handle = ::CreateFileW(
          link.wstring().c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      FILE_BASIC_INFO basic{};
      ASSERT_TRUE(::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic));
      basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
      EXPECT_TRUE(::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic));
      ::CloseHandle(handle);
    }
  }
  EXPECT_TRUE(fs::exists(outside.path() / "one"));
  EXPECT_TRUE(fs::exists(outside.path() / "two"));
  EXPECT_EQ(::GetFileAttributesW(outside.path().wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  if (under_wine()) {
    run_unix("Z:\\bin\\rm", {"-rf", unix_path(path)}, [&] { return !fs::exists(path); });
  } else {
    EXPECT_FALSE(fs::exists(path));
  }
}

#else

// Sets TMPDIR for the scope, then puts back what was there.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const fs::path& value) {
    if (const char* saved = std::getenv("TMPDIR")) saved_ = saved;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The error names the folder it was to be made in, then the reason.
struct UnusableFolder {
  const char* name;
  bool read_only;  // else missing
  const char* reason;
};
void PrintTo(const UnusableFolder& row, std::ostream* out) { *out << row.name; }

const UnusableFolder UNUSABLE_FOLDERS[] = {
    {"missing", false, "No such file or directory"},
    {"read_only", true, "Permission denied"},
};

class TempDirUnusableTest : public testing::TestWithParam<UnusableFolder> {};

// Made as an ordinary user: root writes into a read-only folder.
TEST_P(TempDirUnusableTest, WhereNoneCanBeMadeThrowsNamingWhere) {
  const UnusableFolder& row = GetParam();
  const TempDir dir;
  const fs::path folder = dir.path() / row.name;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), ORDINARY_USER, ORDINARY_USER), 0);
  }
  if (row.read_only) {
    fs::create_directory(folder);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(folder.c_str(), ORDINARY_USER, ORDINARY_USER), 0);
    }
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const TmpdirOverride tmpdir(folder);
  const std::string outcome = as_ordinary_user([] {
    try {
      const TempDir made("runner-test-");
      return "made " + made.path().string();
    } catch (const std::system_error& error) {
      return std::string(error.what());
    }
  });
  EXPECT_EQ(outcome, folder.string() + ": " + row.reason);
}

INSTANTIATE_TEST_SUITE_P(Folders, TempDirUnusableTest, testing::ValuesIn(UNUSABLE_FOLDERS),
                         [](const testing::TestParamInfo<UnusableFolder>& info) {
                           return std::string(info.param.name);
                         });

TEST(TempDirTest, IsPrivateEmptyAndRemovedWithItsContents) {
  fs::path path;
  {
    const TempDir dir("runner-test-");
    path = dir.path();
    EXPECT_EQ(path.filename().string().rfind("runner-test-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(path));
    fs::create_directories(path / "a" / "b");
    std::ofstream(path / "a" / "b" / "file") << "content";
  }
  EXPECT_FALSE(fs::exists(path));
}

// A directory `depth` levels deep below `path`, with a file at the bottom.
void make_deep_tree(const fs::path& path, int depth) {
  fs::path level = path;
  for (int i = 0; i < depth; ++i) {
    level /= "d";
    fs::create_directory(level);
  }
  std::ofstream(level / "file") << "bottom";
}

void chmod_or_throw(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category());
}

// What a tool may leave in its home, and the walk must take along. Each
// case runs as an ordinary user (root is not stopped by permissions), in a
// process whose descriptors are few, so that a walk holding one per level
// would run out of them.
TEST(TempDirTest, RemovesWhatAChildLeftInIt) {
  const TempDir outside;
  const fs::path target = outside.path() / "target";
  fs::create_directory(target);
  std::ofstream(target / "precious") << "keep";
  constexpr rlim_t DESCRIPTORS = 32;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a directory without write permission",
       [](const fs::path& p) {
         fs::create_directory(p / "locked");
         std::ofstream(p / "locked" / "file") << "x";
         chmod_or_throw(p / "locked", 0500);
       }},
      {"a directory without search permission",
       [](const fs::path& p) {
         fs::create_directories(p / "dark" / "inner");
         std::ofstream(p / "dark" / "inner" / "file") << "x";
         chmod_or_throw(p / "dark", 0600);
       }},
      {"directories without any permission, nested",
       [](const fs::path& p) {
         fs::create_directories(p / "a" / "b" / "c");
         std::ofstream(p / "a" / "b" / "c" / "file") << "x";
         chmod_or_throw(p / "a" / "b", 0);
         chmod_or_throw(p / "a", 0);
       }},
      {"the directory itself without permission",
       [](const fs::path& p) {
         std::ofstream(p / "file") << "x";
         chmod_or_throw(p, 0);
       }},
      {"a tree far deeper than the descriptors", [](const fs::path& p) { make_deep_tree(p, 400); }},
      {"a deep tree whose levels lack permission",
       [](const fs::path& p) {
         make_deep_tree(p, 100);
         fs::path level = p;
         for (int i = 0; i < 100; ++i) level /= "d";
         for (int i = 0; i < 100; ++i, level = level.parent_path()) chmod_or_throw(level, 0100);
       }},
      {"links to a directory outside, which stays",
       [&](const fs::path& p) {
         fs::create_directory_symlink(target, p / "link");
         fs::create_directory(p / "sub");
         fs::create_directory_symlink(target, p / "sub" / "link");
         chmod_or_throw(p / "sub", 0);
       }},
  };
  // The user the cases run as: nobody when this is root, else this user.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  if (::geteuid() == 0) {
    // The outside target must be reachable for the links to mean anything.
    fs::permissions(outside.path(), fs::perms::all);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir parent_of_home;
    // The child makes its TempDir here, where it may write.
    if (::chown(parent_of_home.path().c_str(), user, user) != 0) FAIL() << "chown";
    const TmpdirOverride tmpdir(parent_of_home.path());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // 1: could not become the user; 2: made nothing; 3: left something.
      if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(1);
      const rlimit few{DESCRIPTORS, DESCRIPTORS};
      ::setrlimit(RLIMIT_NOFILE, &few);
      fs::path made;
      try {
        const TempDir home("removal-");
        made = home.path();
        c.make(made);
      } catch (...) {
        ::_exit(2);
      }
      std::error_code error;
      ::_exit(fs::exists(fs::symlink_status(made, error)) ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no user switch, 2: no tree made, 3: tree left";
    EXPECT_TRUE(fs::is_empty(parent_of_home.path()));
    EXPECT_TRUE(fs::exists(target / "precious"));
  }
}

// A home that a child replaced by a link to another directory: the link
// goes, the directory it points to stays whole.
TEST(TempDirTest, HomeReplacedByALinkTakesOnlyTheLink) {
  const TempDir outside;
  std::ofstream(outside.path() / "precious") << "keep";
  fs::path path;
  {
    const TempDir home;
    path = home.path();
    fs::remove(path);
    fs::create_directory_symlink(outside.path(), path);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside.path() / "precious"));
}

#endif

}  // namespace
}  // namespace runner
