#include "hook_check.h"

#include <optional>
#include <string>
#include <vector>

#include "envelope.h"
#include "fd_io.h"
#include "home_lock.h"
#include "payload.h"
#include "primer.h"
#include "sentinel.h"

namespace vrim {

namespace {

constexpr std::string_view STANDARD_INPUT = "reading standard input";

// Drains the rest of the input when the answer no longer depends on it. A
// closed or unreadable input is fine here: there is nothing to answer.
void drain_input(int fd) {
  if (fd >= 0) (void)drain(fd, STANDARD_INPUT);
}

// Reads the payload from `fd` as JSON, in chunks.
Error read_payload_from(int fd, PayloadReading& reading) {
  PayloadScanner scanner;
  if (Error error = read_chunks(fd, STANDARD_INPUT,
                                [&](std::string_view chunk) { (void)scanner.feed(chunk); })) {
    return error;
  }
  reading = scanner.finish();
  if (!reading.ok) return Error("reading the payload: " + reading.error);
  return {};
}

// Whether the primer for `version` was shown in `home` already: the sentinel
// records it (one small read, the steady state), or the list of shown
// versions holds it (a home shared with another version, whose calls
// rewrote the sentinel). A silent call rewrites neither.
Error already_shown(const std::string& home, const std::string& version, bool& shown,
                    std::vector<std::string>& listed) {
  if (Error error = sentinel_records(home, version, shown)) return error;
  if (shown) return {};
  if (Error error = shown_versions(home, listed)) return error;
  shown = lists_version(listed, version);
  return {};
}

// Everything after the payload says the primer may be due.
HookOutcome show_and_record(const HookSettings& settings, const std::string& home,
                            const std::string& version, int output, Clock::time_point deadline) {
  if (Error error = ensure_home(home)) return {false, std::move(error)};
  HomeLock lock;
  if (Error error = HomeLock::acquire(home, deadline, lock)) return {false, std::move(error)};
  bool shown = false;
  std::vector<std::string> listed;
  if (Error error = already_shown(home, version, shown, listed)) return {false, std::move(error)};
  if (shown) return {};
  // A call killed between creating a temporary file and renaming it left
  // that file; it never recorded, so its home comes this way again. Where
  // the file system cannot lock, a temporary file may be another call's
  // unless it is old.
  remove_stale_temporaries(home, lock.held() ? std::chrono::seconds(0) : UNLOCKED_STALE_AGE);

  // Record before show: a primer that cannot be recorded is not shown, or a
  // full disk or read-only home would show it on every call.
  std::optional<std::string> recorded;
  if (Error error = recorded_version(home, recorded)) return {false, std::move(error)};
  PrimerRecord record;
  if (Error error = PrimerRecord::prepare(home, version, listed, recorded, record)) {
    return {false, std::move(error)};
  }
  constexpr std::string_view WRITING = "writing the primer to standard output";
  if (Error error = write_all(output, envelope_line(primer_text(version)), deadline, WRITING)) {
    if (!error.timed_out()) return {false, std::move(error)};
    return {false, Error(std::string(WRITING) + ": nobody read it within " +
                         std::to_string(settings.patience.count()) + " ms; not recorded")};
  }
  Error committed = record.commit();
  if (committed && !record.on_record()) {
    return {false, Error(committed.message() + "; the primer was shown and will be shown again")};
  }
  return {true, std::move(committed)};
}

}  // namespace

HookOutcome hook_check(const HookSettings& settings, HookStreams streams) {
  return hook_check(settings, streams, Clock::now() + settings.patience);
}

HookOutcome hook_check(const HookSettings& settings, HookStreams streams,
                       Clock::time_point deadline) {
  if (echo_guard_set(settings)) {
    drain_input(streams.input);
    return {};
  }
  const std::optional<std::string> named = plugin_home(settings);
  if (!named) {
    drain_input(streams.input);
    return {false, Error("locating the plugin home: QEL_HOME is unset or empty, and no home "
                         "directory of the user is known")};
  }
  // Made full once; every path of the home is built from it.
  std::string home;
  if (Error error = resolve_home(*named, home)) {
    drain_input(streams.input);
    return {false, std::move(error)};
  }
  const std::string version = package_version(settings);

  // The steady state: one small read, no lock, no write, the payload unread.
  bool shown = false;
  std::vector<std::string> listed;
  if (Error error = already_shown(home, version, shown, listed)) {
    drain_input(streams.input);
    return {false, std::move(error)};
  }
  if (shown) {
    drain_input(streams.input);
    return {};
  }
  // A version the sentinel cannot hold so that it reads back equal would be
  // due again on every call. (One already recorded passed this check.)
  if (Error error = check_recordable_version(version)) {
    drain_input(streams.input);
    return {false, std::move(error)};
  }

  PayloadReading reading;
  if (Error error = read_payload_from(streams.input, reading)) return {false, std::move(error)};
  if (reading.is_subagent) return {};
  return show_and_record(settings, home, version, streams.output, deadline);
}

bool asks_for_help(int argc, const char* const* argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

HookOutcome hook_check_help(const HookSettings& settings, HookStreams streams) {
  return hook_check_help(settings, streams, Clock::now() + settings.patience);
}

HookOutcome hook_check_help(const HookSettings&, HookStreams streams, Clock::time_point deadline) {
  Error written =
      write_all(streams.output, HOOK_CHECK_USAGE, deadline, "writing the usage to standard output");
  if (streams.input >= 0 && !is_terminal(streams.input)) drain_input(streams.input);
  return {false, std::move(written)};
}

}  // namespace vrim
