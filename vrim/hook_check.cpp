#include "hook_check.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "envelope.h"
#include "fd_io.h"
#include "home_lock.h"
#include "payload.h"
#include "primer.h"
#include "sentinel.h"

namespace vrim {
namespace {

// Whether the sentinel already records `version`; an unreadable sentinel is
// an error, since a primer shown now could not be recorded either.
[[nodiscard]] Error primer_due(const std::filesystem::path& home, std::string_view version,
                               bool& due) {
  SentinelState state;
  if (Error error = read_sentinel(home, state)) return error;
  due = state.kind != SentinelState::Kind::kPresent || !records_version(state.content, version);
  return {};
}

// Reads the payload from `fd` as JSON, in chunks.
[[nodiscard]] Error read_payload_from(int fd, PayloadReading& reading) {
  PayloadScanner scanner;
  const int error = read_chunks(fd, [&](std::string_view chunk) { (void)scanner.feed(chunk); });
  if (error != 0) return Error(std::string("reading standard input: ") + std::strerror(error));
  reading = scanner.finish();
  if (!reading.ok) return Error("reading the payload: " + reading.error);
  return {};
}

// Drains the rest of the input when the answer no longer depends on it. A
// closed or unreadable input is fine here: there is nothing to answer.
void drain_input(int fd) {
  if (fd >= 0) (void)drain(fd);
}

// Everything after the payload says the primer may be due.
HookOutcome show_and_record(const HookSettings& settings, const std::filesystem::path& home,
                            const std::string& version, int output) {
  if (Error error = ensure_home(home)) return {false, std::move(error)};
  const auto deadline = std::chrono::steady_clock::now() + settings.patience;
  HomeLock lock;
  if (Error error = HomeLock::acquire(home, deadline, lock)) return {false, std::move(error)};
  bool due = false;
  if (Error error = primer_due(home, version, due)) return {false, std::move(error)};
  if (!due) return {};
  // A call killed between creating its temporary sentinel and renaming it
  // left that file; it never recorded, so its home comes this way again.
  remove_stale_temporaries(home);

  // Record before show: a primer that cannot be recorded is not shown, or a
  // full disk or read-only home would show it on every call.
  PreparedRecord record;
  if (Error error = PreparedRecord::prepare(home, version, record)) {
    return {false, std::move(error)};
  }
  const int error = write_all_before(output, envelope_line(primer_text(version)), deadline);
  if (error == ETIMEDOUT) {
    return {false, Error("writing the primer to standard output: nobody read it within " +
                         std::to_string(settings.patience.count()) + " ms; not recorded")};
  }
  if (error != 0) {
    return {false,
            Error(std::string("writing the primer to standard output: ") + std::strerror(error))};
  }
  Error committed = record.commit();
  if (committed && !record.renamed()) {
    return {false, Error(committed.message() + "; the primer was shown and will be shown again")};
  }
  return {true, std::move(committed)};
}

}  // namespace

HookOutcome hook_check(const HookSettings& settings, HookStreams streams) {
  if (echo_guard_set(settings)) {
    drain_input(streams.input);
    return {};
  }
  const std::optional<std::filesystem::path> home = plugin_home(settings);
  if (!home) {
    drain_input(streams.input);
    return {false, Error("locating the plugin home: QEL_HOME is unset or empty, and no home "
                         "directory of the user is known")};
  }
  const std::string version = package_version(settings);

  // The steady state: one small read, no lock, no write, the payload unread.
  bool due = false;
  if (Error error = primer_due(*home, version, due)) {
    drain_input(streams.input);
    return {false, std::move(error)};
  }
  if (!due) {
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
  return show_and_record(settings, *home, version, streams.output);
}

}  // namespace vrim
