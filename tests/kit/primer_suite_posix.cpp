// The POSIX primitives of primer_suite_system.h.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "primer_suite_system.h"
#include "shell_words.h"

extern char** environ;

namespace kit::sys {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The program's pid while it runs, for the signal handler.
volatile sig_atomic_t running_child = 0;

// The signals that end a program politely, which the program is to have
// too: a terminal's Ctrl-C, Ctrl-\, its hang-up, and kill's default.
constexpr std::array<int, 4> PASSED_ON = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Passes a signal sent to this process alone on to the program. One the
// kernel sent to the whole foreground group (a terminal's) has reached the
// program already.
void pass_on(int signal, siginfo_t* info, void*) {
  const pid_t child = running_child;
  if (child > 0 && info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) {
    ::kill(child, signal);
  }
}

}  // namespace

const char* const EXECUTABLE_SUFFIX = "";

std::string shell_word(const std::string& word) { return posix_shell_word(word); }

std::filesystem::path temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : "/tmp";
}

std::filesystem::path make_folder(const std::filesystem::path& base, std::string_view prefix) {
  std::string name = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) throw_errno(errno, base.string());
  // Others may enter it (the checks that run the tool as another user run
  // the vrim in it); only its owner may change it. Set outright: the umask
  // took bits of mkdtemp's 0700.
  if (::chmod(name.c_str(), 0755) != 0 && errno != EPERM && errno != ENOTSUP) {
    const int error = errno;
    ::rmdir(name.c_str());
    throw_errno(error, "chmod " + name);
  }
  return name;
}

void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  std::filesystem::copy_file(from, to);
  std::filesystem::permissions(
      to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
              std::filesystem::perms::others_exec);
}

bool owned_by_this_user(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_runs(std::uint64_t id) {
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

void write_tool(const std::filesystem::path& folder, const std::filesystem::path&,
                const std::vector<std::string>& command) {
  std::string script =
      "#!/bin/sh\n"
      "# Written by primer-suite: the command given after \"--\", with the\n"
      "# arguments the suite passes (hook-check).\n"
      "exec";
  for (const std::string& word : command) script += " " + posix_shell_word(word);
  script += " \"$@\"\n";
  const std::string path = (folder / "vrim").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) throw_errno(errno, "creating " + path);
  bool written = ::fchmod(fd, 0755) == 0;
  for (std::size_t done = 0; written && done < script.size();) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (::close(fd) != 0 || !written) throw_errno(written ? errno : error, "writing " + path);
}

Ending run(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  struct sigaction action {};
  action.sa_sigaction = pass_on;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : PASSED_ON) ::sigaction(signal, &action, nullptr);

  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The program starts with every signal at its default: handled ones are
  // reset by exec, and none of these is ignored here.
  pid_t child = 0;
  const int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) throw_errno(error, "starting " + program.string());
  running_child = child;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waiting for " + program.string());
  }
  running_child = 0;
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 1};
}

void end_as(const Ending& ending) {
  if (ending.by_signal) {
    ::signal(ending.code, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ending.code);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(ending.code);
    // A signal that does not end a process by default (or a core dump
    // refused): end as a shell reports one.
    std::_Exit(128 + ending.code);
  }
  std::_Exit(ending.code);
}

}  // namespace kit::sys
