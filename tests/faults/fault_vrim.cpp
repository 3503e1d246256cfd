// fault_vrim: a stand-in for `vrim hook-check` with faults to order.
//
// Without a fault it keeps the hook-check contract the acceptance suite
// checks: in a fresh plugin home it prints one PreToolUse envelope line whose
// additionalContext is the primer, then records the version in
// last-seen-version.json; it stays silent, and writes nothing, in a home whose
// sentinel already records the version, for a subagent's call (a non-empty
// string agent_id) and when VRIM_ECHO_COMMUNE is set; it exits 0.
//
// PRIMER_FAULT names one fault, and PRIMER_FAULT_TEXT gives its argument
// where it takes one. Each fault changes one thing: what the tool prints,
// what it leaves in the home, or how it ends. The suite's report on each
// fault is checked by fault_catalogue_test.
//
// The stand-in is also strict about how it is called, since only the suite
// calls it: an environment or a payload other than the suite's ends it with
// status 70 and the reason on standard error, so a suite that prepares its
// child wrongly fails loudly.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "stand_in.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int EXIT_MISUSED = 70;
constexpr std::string_view SENTINEL_NAME = "last-seen-version.json";

enum class Argument { NONE, OPTIONAL, REQUIRED };

struct FaultKind {
  std::string_view name;
  Argument argument;
};

// Every fault the stand-in knows; PRIMER_FAULT_TEXT is its argument.
constexpr std::array<FaultKind, 49> FAULT_KINDS = {{
    // How a call ends.
    {"exit", Argument::REQUIRED},              // every call exits with this status
    {"exit-when-primed", Argument::REQUIRED},  // a call in a primed home exits with it
    {"kill", Argument::NONE},                  // every call ends by SIGKILL
    {"hang", Argument::NONE},                  // every call does its work, then never exits
    // What it leaves running when it exits.
    {"hold-output", Argument::NONE},        // a process that holds stdout and stderr open
    {"hold-stderr", Argument::NONE},        // a process that holds stderr alone open
    {"escape", Argument::NONE},             // a process in a session of its own, its output closed
    {"leave-helper", Argument::NONE},       // a process that holds none of its streams, forever
    {"record-late", Argument::NONE},        // a process records a moment after the call exits
    {"record-late-chain", Argument::NONE},  // silent calls: the last of a chain of 50
                                            // processes, each in a session of its own,
                                            // records a moment after the call exits
    // What it prints.
    {"print", Argument::REQUIRED},              // prints this instead of its envelope line
    {"overflow", Argument::REQUIRED},           // prints this many dots on stdout first
    {"tag-when-silent", Argument::NONE},        // a silent call prints QUIET_NOTE
    {"print-when-silent", Argument::REQUIRED},  // a silent call prints this
    {"stderr-flood", Argument::REQUIRED},       // this many bytes on stderr first
    // What it leaves in the home.
    {"no-record", Argument::NONE},                // never writes the sentinel
    {"record", Argument::REQUIRED},               // records this text instead of its record
    {"rewrite-when-primed", Argument::REQUIRED},  // a primed call rewrites it with this text
    {"remove-when-primed", Argument::NONE},       // a primed call removes the sentinel
    {"record-for-agent", Argument::OPTIONAL},     // a subagent's call records (this text)
    {"record-under-guard", Argument::OPTIONAL},   // a guarded call records (this text)
    {"record-large-for-agent", Argument::NONE},   // a subagent's call records LARGE_RECORD
    {"make-perch", Argument::NONE},               // every call creates the directory vrimery
    {"lock-up-home", Argument::NONE},  // every call leaves directories without permissions
    {"deep-tree", Argument::NONE},     // every call leaves a tree DEEP_TREE levels deep
    // Which calls it treats as a first install.
    {"ignore-sentinel", Argument::NONE},  // a primed home does not silence it
    {"ignore-agent", Argument::NONE},     // a subagent's call does not silence it
    {"ignore-guard", Argument::NONE},     // VRIM_ECHO_COMMUNE does not silence it
    // Harmless ways of going about it.
    {"stderr-chatter", Argument::NONE},   // writes lines to standard error
    {"take-terminal", Argument::NONE},    // writes into its terminal and takes its foreground
    {"flood", Argument::NONE},            // 4 MiB on each stream before reading input
    {"lazy-read", Argument::NONE},        // reads its input only when it needs it
    {"wait-for-helper", Argument::NONE},  // runs a helper and waits for it, as a tool that
                                          // runs git does; misused when it cannot
    // Bytes and files that only a reader of the host's kind tells apart.
    {"print-bytes", Argument::REQUIRED},       // prints this, each \xHH as that byte (NUL too)
    {"link-for-agent", Argument::REQUIRED},    // a subagent's call links the sentinel to this
    {"link-under-guard", Argument::REQUIRED},  // a guarded call links the sentinel to this
    {"fifo-under-guard", Argument::NONE},      // a guarded call makes the sentinel a FIFO
    {"deep-line", Argument::NONE},             // 5 MiB of "[" on a line before its envelope
                                               // (within the faulty suite's capture limit)
    // What only a host's conditions show, never the seven tests.
    {"no-lock", Argument::NONE},  // decides without a lock once it has read its payload, and
                                  // records a millisecond later
    {"substring-record", Argument::NONE},          // a record holding the version's text records it
    {"record-read-in-user-home", Argument::NONE},  // looks the record up in HOME instead
    {"record-mode-600-decimal", Argument::NONE},   // records with mode 600, not 0600: its
                                                   // owner may not read it (root may)
    {"silence-after-agent", Argument::NONE},       // a subagent's call marks the home, and a marked
                                                   // home is silent
    {"crash-on-tool-input", Argument::NONE},       // a first call whose payload has tool_input
    // records, then aborts before it shows the primer
    {"first-4-kib", Argument::NONE},          // reads the first 4 KiB of its payload, and aborts
                                              // when there is more
    {"unquoted-home", Argument::NONE},        // looks for the record where the home's own name
                                              // ends at its first space, as an unquoted shell
                                              // variable splits it
    {"log-before-envelope", Argument::NONE},  // prints a log line before its envelope
    {"wrong-record-when-contended", Argument::NONE},  // a call that waited for the lock and
                                                      // finds the home primed rewrites the
                                                      // record wrongly, and marks the home silent
}};

struct Fault {
  std::string name;
  std::optional<std::string> text;
  bool is(std::string_view kind) const { return name == kind; }
};

[[noreturn]] void misused(const std::string& why) {
  const std::string line = "fault_vrim: " + why + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(EXIT_MISUSED);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Fault fault_from_environment() {
  Fault fault{env(fault_vrim::FAULT_VARIABLE).value_or(""), env(fault_vrim::FAULT_TEXT_VARIABLE)};
  if (fault.name.empty()) return fault;
  for (const FaultKind& kind : FAULT_KINDS) {
    if (kind.name != fault.name) continue;
    if (kind.argument == Argument::REQUIRED && !fault.text) {
      misused("fault " + fault.name + " needs " + fault_vrim::FAULT_TEXT_VARIABLE);
    }
    if (kind.argument == Argument::NONE && fault.text) {
      misused("fault " + fault.name + " takes no " + fault_vrim::FAULT_TEXT_VARIABLE);
    }
    return fault;
  }
  misused("unknown fault " + fault.name);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      misused(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      misused(std::string("read: ") + std::strerror(errno));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The call the suite makes: the plugin home and plugin root name one
// existing directory, and both user-home variables name one too (the same
// in the suite, another one where primer_host_conditions sets it apart);
// the version is pinned; the trampoline guard is set; of the tool's own
// control variables only VRIM_ECHO_COMMUNE may be present, and only as "1".
struct Call {
  fs::path home;
  fs::path user_home;
  std::string version;
  bool guarded = false;
};

Call call_from_environment() {
  const std::optional<std::string> home = env("QEL_HOME");
  if (!home || home->empty() || !fs::is_directory(*home)) misused("QEL_HOME is no directory");
  if (env("CLAUDE_PLUGIN_ROOT") != home) misused("CLAUDE_PLUGIN_ROOT is not the plugin home");
  const std::optional<std::string> user_home = env("HOME");
  if (!user_home || user_home->empty() || !fs::is_directory(*user_home)) {
    misused("HOME is no directory");
  }
  if (env("USERPROFILE") != user_home) misused("USERPROFILE is not HOME");
  if (env("QEL_TRAMPOLINE_GUARD") != "1") misused("QEL_TRAMPOLINE_GUARD is not 1");
  const std::optional<std::string> version = env("QEL_OVERRIDE_PKG_VERSION");
  if (!version || version->empty()) misused("QEL_OVERRIDE_PKG_VERSION is not set");
  for (const char* name : {"VRIM_SESSION_ID", "VRIM_HANDOFF_CHILD", "VRIM_SKIP_RESUME"}) {
    if (env(name)) misused(std::string(name) + " reached the tool");
  }
  const std::optional<std::string> guard = env("VRIM_ECHO_COMMUNE");
  if (guard && guard != "1") misused("VRIM_ECHO_COMMUNE is neither unset nor 1");
  return {*home, *user_home, *version, guard.has_value()};
}

// Whether the payload, one JSON object with a string session_id and no line
// end, names a subagent.
bool from_subagent(const std::string& payload) {
  const json value = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() || !value.contains("session_id") || !value["session_id"].is_string() ||
      payload.ends_with('\n')) {
    misused("payload is not the suite's: " + payload);
  }
  const auto agent = value.find("agent_id");
  return agent != value.end() && agent->is_string() &&
         !agent->get_ref<const std::string&>().empty();
}

fs::path sentinel_path(const Call& call) { return call.home / SENTINEL_NAME; }

// The home a subagent's call marks under the fault silence-after-agent.
fs::path agent_mark(const Call& call) { return call.home / "vrimery" / "agent-called"; }

fs::path contended_mark(const Call& call);

bool primed(const Fault& fault, const Call& call) {
  if (fault.is("silence-after-agent") && fs::exists(agent_mark(call))) return true;
  if (fault.is("wrong-record-when-contended") && fs::exists(contended_mark(call))) return true;
  fs::path path =
      fault.is("record-read-in-user-home") ? call.user_home / SENTINEL_NAME : sentinel_path(call);
  if (fault.is("unquoted-home")) {
    const std::string name = call.home.filename().string();
    path = call.home.parent_path() / name.substr(0, name.find(' ')) / SENTINEL_NAME;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string content = read_all(fd);
  ::close(fd);
  if (fault.is("substring-record")) return content.find(call.version) != std::string::npos;
  const json value = json::parse(content, nullptr, /*allow_exceptions=*/false);
  return value.is_object() && value.contains("version") && value["version"] == call.version;
}

// Replaces the sentinel with `content` through a temporary file and a rename.
void record(const Call& call, std::string_view content, mode_t mode = 0644) {
  const fs::path temporary =
      call.home / (".last-seen-version.json.tmp-" + std::to_string(::getpid()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) misused(std::string("open: ") + std::strerror(errno));
  // Exactly `mode`, whatever the umask.
  if (::fchmod(fd, mode) != 0) misused(std::string("fchmod: ") + std::strerror(errno));
  write_all(fd, content);
  if (::close(fd) != 0) misused(std::string("close: ") + std::strerror(errno));
  std::error_code error;
  fs::rename(temporary, sentinel_path(call), error);
  if (error) misused("rename: " + error.message());
}

// The descriptor of the home's lock while the call holds it; -1 before.
int home_lock = -1;

// Locks the home for the rest of the call (an flock on a file of the
// stand-in's own in it). A process the call leaves behind lets go of its
// share of the lock at once (leave_behind), so that it never holds up the
// next call.
// Whether the call found the lock held by another and waited for it.
bool waited_for_the_lock = false;

void lock_home(const Call& call) {
  // Made with its mode whatever the umask: a call started at the same
  // moment opens it the moment it exists.
  const mode_t umask = ::umask(0);
  home_lock = ::open((call.home / ".fault-vrim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int error = errno;
  ::umask(umask);
  if (home_lock < 0) misused(std::string("open the lock: ") + std::strerror(error));
  if (::flock(home_lock, LOCK_EX | LOCK_NB) == 0) return;
  waited_for_the_lock = true;
  while (::flock(home_lock, LOCK_EX) != 0) {
    if (errno != EINTR) misused(std::string("flock: ") + std::strerror(errno));
  }
}

// The mark of a home that wrong-record-when-contended keeps silent.
fs::path contended_mark(const Call& call) { return call.home / "vrimery" / "contended"; }

// Makes an empty file at `path`.
void record_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) misused("open " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
}

// `text` with every occurrence of `home` written as "<home>".
std::string homeless(std::string text, const std::string& home) {
  for (std::size_t at = text.find(home); !home.empty() && at != std::string::npos;
       at = text.find(home, at + 6)) {
    text.replace(at, home.size(), "<home>");
  }
  return text;
}

// Appends this call's line to the call log, when the test keeps one.
void log_call(int argc, char** argv, const std::string& payload) {
  const std::optional<std::string> path = env(fault_vrim::CALL_LOG_VARIABLE);
  if (!path) return;
  const std::string home = env("QEL_HOME").value_or("");
  json line = {{"arguments", json::array()}, {"variables", json::object()}};
  for (int i = 1; i < argc; ++i) line["arguments"].push_back(argv[i]);
  for (const char* name : fault_vrim::LOGGED_VARIABLES) {
    const std::optional<std::string> value = env(name);
    line["variables"][name] = value ? json(homeless(*value, home)) : json(nullptr);
  }
  line["payload"] = payload;
  const int sentinel = ::open((fs::path(home) / SENTINEL_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  line["sentinel"] = sentinel >= 0 ? json(read_all(sentinel)) : json(nullptr);
  if (sentinel >= 0) ::close(sentinel);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) misused("open " + *path + ": " + std::strerror(errno));
  write_all(fd, line.dump() + "\n");
  ::close(fd);
}

// Appends `line` to the process log, when the test keeps one.
void log_process(const std::string& line) {
  const std::optional<std::string> path = env(fault_vrim::PROCESS_LOG_VARIABLE);
  if (!path) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) misused("open " + *path + ": " + std::strerror(errno));
  write_all(fd, line + "\n");
  ::close(fd);
}

// Lets go of the standard streams: they then lead nowhere.
void detach_streams() {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

// Starts a process that runs `body` and then exits; the call goes on at once.
template <typename Body>
void leave_behind(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) misused(std::string("fork: ") + std::strerror(errno));
  if (pid > 0) return;
  if (home_lock >= 0) ::close(home_lock);
  log_process("helper " + std::to_string(::getpid()));
  body();
  std::_Exit(0);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// The sentinel's path made a symbolic link to `target`.
void link_sentinel(const Call& call, const std::string& target) {
  std::error_code error;
  fs::create_symlink(target, sentinel_path(call), error);
  if (error) misused("symlink: " + error.message());
}

// `text` with each \xHH written as the byte it names; an environment
// variable cannot carry a NUL byte itself.
std::string unescaped_bytes(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text.substr(i, 2) == "\\x" && i + 4 <= text.size() &&
        std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr ==
            text.data() + i + 4) {
      bytes += static_cast<char>(value);
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Writes `count` bytes of dotted lines to `fd`.
void write_dots(int fd, std::size_t count) {
  const std::string dots = std::string(1023, '.') + "\n";
  for (std::size_t left = count; left > 0;) {
    const std::size_t n = std::min(left, dots.size());
    write_all(fd, std::string_view(dots).substr(0, n));
    left -= n;
  }
}

// Writes 4 MiB of dotted lines to each output stream, alternating between
// them in 64 KiB portions: a reader that drains one stream to its end before
// the other would leave the tool blocked on a full pipe.
void flood() {
  const std::string line = std::string(1023, '.') + "\n";
  std::string portion;
  while (portion.size() < 64 * 1024) portion += line;
  for (std::size_t written = 0; written < 4 * 1024 * 1024; written += portion.size()) {
    write_all(STDOUT_FILENO, portion);
    write_all(STDERR_FILENO, portion);
  }
}

// Records the sentinel from a process that outlives the call, with its
// output closed, so that the call's streams end when the call does.
void record_late(const Call& call) {
  leave_behind([&] {
    detach_streams();
    ::usleep(300'000);
    record(call, fault_vrim::sentinel_record(call.version));
  });
}

// The same at the end of a chain of processes, each in a session of its
// own and each gone once it started the next: whoever waits for them must
// follow every one that is handed on. Short enough to end well within the
// faulty suite's settle time, long enough that links are handed on while
// the suite lists and reaps them.
constexpr int CHAIN_LENGTH = 50;
void record_late_via_chain(const Call& call) {
  leave_behind([&] {
    detach_streams();
    for (int link = 1; link < CHAIN_LENGTH; ++link) {
      ::setsid();
      const pid_t next = ::fork();
      if (next < 0) misused(std::string("fork: ") + std::strerror(errno));
      if (next > 0) std::_Exit(0);
    }
    log_process("helper " + std::to_string(::getpid()));
    ::usleep(100'000);
    record(call, fault_vrim::sentinel_record(call.version));
  });
}

// Writes into the terminal the call was started from, if it has one, and
// makes its own process group that terminal's foreground: the terminal's
// Ctrl-C would reach the stand-in instead of whoever started it.
void take_terminal() {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (terminal < 0) return;
  write_all(terminal, fault_vrim::TERMINAL_NOTE);
  ::signal(SIGTTOU, SIG_IGN);
  ::tcsetpgrp(terminal, ::getpgrp());
  ::close(terminal);
}

// Makes directory `path`, if it is not there yet, with a file in it, then
// gives it `mode`.
void make_locked_directory(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;
    misused("mkdir " + path.string() + ": " + std::strerror(errno));
  }
  const int fd = ::open((path / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) misused("open: " + std::string(std::strerror(errno)));
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) misused(std::string("chmod: ") + std::strerror(errno));
}

// Leaves what an ordinary user's removal of the home stumbles on (a module
// cache does it): directories without write or search permission.
void lock_up_home(const Call& call) {
  if (::mkdir((call.home / "vrimery").c_str(), 0700) != 0 && errno != EEXIST) {
    misused(std::string("mkdir: ") + std::strerror(errno));
  }
  make_locked_directory(call.home / "vrimery" / "cache", 0);
  make_locked_directory(call.home / "locked", 0500);
}

// Leaves a tree deeper than the open files a process usually may have.
void leave_deep_tree(const Call& call) {
  fs::path level = call.home;
  for (int i = 0; i < fault_vrim::DEEP_TREE; ++i) {
    level /= "d";
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      misused(std::string("mkdir: ") + std::strerror(errno));
    }
  }
}

// Runs a helper process and waits for it. With SIGCHLD ignored (inherited
// across exec) the kernel reaps the helper itself, and the wait fails.
void wait_for_helper() {
  const pid_t helper = ::fork();
  if (helper < 0) misused(std::string("fork: ") + std::strerror(errno));
  if (helper == 0) std::_Exit(0);
  int status = 0;
  if (::waitpid(helper, &status, 0) != helper) {
    misused(std::string("waitpid: ") + std::strerror(errno));
  }
}

// How every call ends.
int end(const Fault& fault) {
  if (fault.is("hold-output")) leave_behind(wait_forever);
  if (fault.is("hold-stderr")) {
    leave_behind([] {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      wait_forever();
    });
  }
  if (fault.is("leave-helper")) {
    leave_behind([] {
      detach_streams();
      wait_forever();
    });
  }
  if (fault.is("escape")) {
    leave_behind([] {
      ::setsid();
      detach_streams();
      wait_forever();
    });
  }
  if (fault.is("exit")) {
    int code = 0;
    const std::string& text = *fault.text;
    if (std::from_chars(text.data(), text.data() + text.size(), code).ec != std::errc{}) {
      misused("exit status is not a number: " + text);
    }
    write_all(STDERR_FILENO, fault_vrim::exit_note(code));
    return code;
  }
  if (fault.is("kill")) ::raise(SIGKILL);
  if (fault.is("hang")) {
    for (;;) ::pause();
  }
  return 0;
}

// A call that must show nothing and write nothing.
int stay_silent(const Fault& fault, const Call& call) {
  if (fault.is("record-late")) record_late(call);
  if (fault.is("record-late-chain")) record_late_via_chain(call);
  if (fault.is("tag-when-silent")) write_all(STDOUT_FILENO, fault_vrim::QUIET_NOTE);
  if (fault.is("print-when-silent")) write_all(STDOUT_FILENO, *fault.text);
  return end(fault);
}

int hook_check(const Fault& fault, int argc, char** argv) {
  if (fault.is("flood")) flood();
  if (fault.is("wait-for-helper")) wait_for_helper();
  if (fault.is("take-terminal")) take_terminal();
  if (fault.is("stderr-flood")) write_dots(STDERR_FILENO, std::stoull(*fault.text));
  if (fault.is("stderr-chatter")) {
    write_all(STDERR_FILENO, "fault_vrim: checking the plugin home\n");
  }
  const Call call = call_from_environment();
  log_process("tool " + std::to_string(::getpid()) + " " + call.home.string());
  if (fault.is("overflow")) write_dots(STDOUT_FILENO, std::stoull(*fault.text));
  std::optional<std::string> payload;
  if (env(fault_vrim::CALL_LOG_VARIABLE)) {
    payload = read_all(STDIN_FILENO);
    log_call(argc, argv, *payload);
  }
  if (fault.is("first-4-kib") && !payload) {
    // One read of at most 4 KiB, as a tool with a fixed buffer makes it.
    char buffer[4096];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::read(STDIN_FILENO, buffer + got, sizeof buffer - got);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) misused(std::string("read: ") + std::strerror(errno));
      got += static_cast<std::size_t>(n);
    }
    char more = 0;
    if (got == sizeof buffer && ::read(STDIN_FILENO, &more, 1) == 1) std::abort();
    payload = std::string(buffer, got);
  }
  if (!fault.is("lazy-read") && !payload) payload = read_all(STDIN_FILENO);
  if (fault.is("make-perch")) fs::create_directories(call.home / "vrimery");
  if (fault.is("lock-up-home")) lock_up_home(call);
  if (fault.is("deep-tree")) leave_deep_tree(call);

  if (call.guarded && !fault.is("ignore-guard")) {
    if (fault.is("record-under-guard")) {
      record(call, fault.text.value_or(fault_vrim::sentinel_record(call.version)));
    }
    if (fault.is("link-under-guard")) link_sentinel(call, *fault.text);
    if (fault.is("fifo-under-guard") && ::mkfifo(sentinel_path(call).c_str(), 0644) != 0) {
      misused(std::string("mkfifo: ") + std::strerror(errno));
    }
    return stay_silent(fault, call);
  }
  // One call at a time decides and records: calls started together show
  // one primer. Held until the process exits.
  if (!fault.is("no-lock")) lock_home(call);
  if (primed(fault, call) && !fault.is("ignore-sentinel")) {
    if (fault.is("remove-when-primed")) fs::remove(sentinel_path(call));
    if (fault.is("rewrite-when-primed")) record(call, *fault.text);
    if (fault.is("exit-when-primed")) return end(Fault{"exit", fault.text});
    if (fault.is("wrong-record-when-contended") && waited_for_the_lock) {
      fs::create_directories(contended_mark(call).parent_path());
      record_file(contended_mark(call));
      record(call, fault_vrim::sentinel_record("contended"));
    }
    return stay_silent(fault, call);
  }
  if (!payload) payload = read_all(STDIN_FILENO);
  if (from_subagent(*payload) && !fault.is("ignore-agent")) {
    if (fault.is("record-for-agent")) {
      record(call, fault.text.value_or(fault_vrim::sentinel_record(call.version)));
    }
    if (fault.is("link-for-agent")) link_sentinel(call, *fault.text);
    if (fault.is("record-large-for-agent")) record(call, fault_vrim::large_record());
    if (fault.is("silence-after-agent")) {
      fs::create_directories(agent_mark(call).parent_path());
      record_file(agent_mark(call));
    }
    return stay_silent(fault, call);
  }
  // The time between its decision and its record, in which another call
  // started together decides too.
  if (fault.is("no-lock")) ::usleep(1'000);
  if (fault.is("crash-on-tool-input") && payload->find("\"tool_input\"") != std::string::npos) {
    record(call, fault_vrim::sentinel_record(call.version));
    std::abort();
  }
  if (fault.is("log-before-envelope")) write_all(STDOUT_FILENO, "fault_vrim: showing the primer\n");

  if (fault.is("deep-line"))
    write_all(STDOUT_FILENO, std::string(std::size_t{5} << 20, '[') + "\n");
  if (fault.is("print")) {
    write_all(STDOUT_FILENO, *fault.text);
  } else if (fault.is("print-bytes")) {
    write_all(STDOUT_FILENO, unescaped_bytes(*fault.text));
  } else {
    write_all(STDOUT_FILENO,
              fault_vrim::envelope_line(fault_vrim::primer_text(call.version)) + "\n");
  }
  if (fault.is("record")) {
    record(call, *fault.text);
  } else if (fault.is("record-mode-600-decimal")) {
    record(call, fault_vrim::sentinel_record(call.version), 600);
  } else if (fault.is("record-late")) {
    record_late(call);
  } else if (!fault.is("no-record")) {
    record(call, fault_vrim::sentinel_record(call.version));
  }
  return end(fault);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "hook-check") {
    misused("usage: fault_vrim hook-check");
  }
  return hook_check(fault_from_environment(), argc, argv);
}
