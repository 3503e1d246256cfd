// `vrim hook-check` with its standard streams as hosts hand them, on every
// system: a payload through a pipe (at once, late, a piece at a time, 100 MiB
// long) or from a file; a standard input or output missing; a standard output
// nobody reads; and, where POSIX has them, a directory or a non-blocking pipe
// on standard input and a 64 KiB stack. Every call exits 0 and says at most
// one line; none shows a primer it cannot record.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim_tests {
namespace {

using namespace std::chrono_literals;

// The resource a stack limit sets, where there is one.
#ifdef _WIN32
constexpr int STACK_LIMIT = 0;
#else
constexpr int STACK_LIMIT = RLIMIT_STACK;
#endif

class HookStreamsTest : public HookProcessTest {};

std::size_t count(const std::string& text, std::string_view piece) {
  std::size_t found = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++found;
  }
  return found;
}

// Standard input and the stack as a host or a machine may leave them.
enum class Outcome { SILENT, PRIMER };
enum class Payload { USUAL, HUNDRED_MIB, A_MILLION_LEVELS };
struct InputRow {
  const char* name;
  ChildStdin stdin_from;
  Payload payload;  // only where stdin is a pipe
  bool echo_guard;
  bool primed;
  std::optional<std::uint64_t> stack_limit;
  Outcome expect;
};
void PrintTo(const InputRow& row, std::ostream* out) { *out << row.name; }

constexpr std::uint64_t SMALL_STACK = std::uint64_t{64} << 10;
const InputRow INPUT_ROWS[] = {
    {"echo_guard_stdin_closed",
     ChildStdin::CLOSED,
     Payload::USUAL,
     true,
     false,
     {},
     Outcome::SILENT},
    {"echo_guard_directory_on_stdin",
     ChildStdin::DIRECTORY,
     Payload::USUAL,
     true,
     false,
     {},
     Outcome::SILENT},
    {"echo_guard_100_MiB_payload",
     ChildStdin::PIPE,
     Payload::HUNDRED_MIB,
     true,
     false,
     {},
     Outcome::SILENT},
    {"primed_home_100_MiB_payload",
     ChildStdin::PIPE,
     Payload::HUNDRED_MIB,
     false,
     true,
     {},
     Outcome::SILENT},
    {"primed_home_stdin_closed",
     ChildStdin::CLOSED,
     Payload::USUAL,
     false,
     true,
     {},
     Outcome::SILENT},
    {"primed_home_directory_on_stdin",
     ChildStdin::DIRECTORY,
     Payload::USUAL,
     false,
     true,
     {},
     Outcome::SILENT},
    {"non_blocking_stdin_payload_comes_late",
     ChildStdin::PIPE_NON_BLOCKING,
     Payload::USUAL,
     false,
     false,
     {},
     Outcome::PRIMER},
    {"non_blocking_stdin_primed_home",
     ChildStdin::PIPE_NON_BLOCKING,
     Payload::USUAL,
     false,
     true,
     {},
     Outcome::SILENT},
    {"small_stack_first_run", ChildStdin::PIPE, Payload::USUAL, false, false, SMALL_STACK,
     Outcome::PRIMER},
    {"small_stack_a_million_levels_of_nesting", ChildStdin::PIPE, Payload::A_MILLION_LEVELS, false,
     false, SMALL_STACK, Outcome::PRIMER},
    {"small_stack_primed_home", ChildStdin::PIPE, Payload::HUNDRED_MIB, false, true, SMALL_STACK,
     Outcome::SILENT},
};

std::string payload_of(Payload payload) {
  switch (payload) {
    case Payload::USUAL:
      return std::string(PAYLOAD);
    case Payload::HUNDRED_MIB:
      return R"({"session_id":"s","tool_input":{"content":")" + std::string(100u << 20, 'x') +
             R"("}})";
    case Payload::A_MILLION_LEVELS:
      return R"({"a":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  }
  return {};
}

class HookInputTest : public HookProcessTest, public testing::WithParamInterface<InputRow> {};

TEST_P(HookInputTest, EndsAsExpectedWhateverTheHostLeavesOnStandardInput) {
  const InputRow& row = GetParam();
  if (SANITIZER_BUILD && row.stack_limit) {
    GTEST_SKIP() << "the sanitizer runtime needs more than a 64 KiB stack";
  }
  if (row.primed) prime();
  ChildRequest request = options();
  extras(request).stdin_from = row.stdin_from;
  extras(request).stdin_directory = scratch();
  // The payload comes once the call has found its input empty.
  if (row.stdin_from == ChildStdin::PIPE_NON_BLOCKING) extras(request).input_delay = 300ms;
  if (row.echo_guard) request.environment.set("VRIM_ECHO_COMMUNE", "1");
  if (row.stack_limit) extras(request).posix.limits.push_back({STACK_LIMIT, *row.stack_limit});
  const bool piped =
      row.stdin_from == ChildStdin::PIPE || row.stdin_from == ChildStdin::PIPE_NON_BLOCKING;
  const std::string payload = piped ? payload_of(row.payload) : std::string();
  request.input = payload;
  // A standard input or a limit only POSIX hands a child.
  if (const std::optional<std::string> why = runner::unsupported(request)) GTEST_SKIP() << *why;
  const ChildResult answer = run(payload, request);
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stderr_bytes, "");
  if (row.stdin_from == ChildStdin::PIPE) {
    EXPECT_EQ(answer.input_written, payload.size()) << "the host's write failed";
  }
  if (row.expect == Outcome::PRIMER) {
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

INSTANTIATE_TEST_SUITE_P(Rows, HookInputTest, testing::ValuesIn(INPUT_ROWS),
                         [](const testing::TestParamInfo<InputRow>& info) {
                           return std::string(info.param.name);
                         });

// A host that never reads the call's standard output, whatever that is: a
// full pipe, FIFO or socket, or a terminal whose output is stopped (which
// poll calls writable although every write blocks). The call gives up at
// its bound, says so in one line, records nothing and lets go of the lock,
// so the next call in the home works.
struct UnreadOutput {
  const char* name;
  ChildStdout stdout_to;
};
void PrintTo(const UnreadOutput& row, std::ostream* out) { *out << row.name; }

const UnreadOutput UNREAD_OUTPUTS[] = {
    {"pipe", ChildStdout::PIPE_FULL_NEVER_READ},
    {"fifo", ChildStdout::FIFO_FULL_NEVER_READ},
    {"socket", ChildStdout::SOCKET_FULL_NEVER_READ},
    {"stopped_terminal", ChildStdout::TERMINAL_STOPPED},
};

class HookUnreadOutputTest : public HookProcessTest,
                             public testing::WithParamInterface<UnreadOutput> {};

TEST_P(HookUnreadOutputTest, StandardOutputNobodyReadsIsBounded) {
  ChildRequest request = options();
  extras(request).stdout_to = GetParam().stdout_to;
  // A FIFO, socket or terminal only POSIX hands over.
  if (const std::optional<std::string> why = runner::unsupported(request)) GTEST_SKIP() << *why;
  const ChildResult answer = run(PAYLOAD, request);
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stdout_bytes, "") << "nothing beyond what the stream already held";
  EXPECT_TRUE(
      is_one_error_line(answer.stderr_bytes, "nobody read it within 5000 ms; not recorded"));
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_FALSE(has_temporary(home()));

  const ChildResult next = run();
  EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
  expect_recorded_and_tidy();
}

INSTANTIATE_TEST_SUITE_P(Outputs, HookUnreadOutputTest, testing::ValuesIn(UNREAD_OUTPUTS),
                         [](const testing::TestParamInfo<UnreadOutput>& info) {
                           return std::string(info.param.name);
                         });

// A host that reads neither stream: one bound holds for the whole call, the
// error line included, which is dropped at the bound rather than waited
// for. (Two bounds in a row took 10 s here, past the run's 8.)
TEST_F(HookStreamsTest, NeitherStreamReadIsOneBoundInAll) {
  fs::remove_all(home());
  ChildRequest request = options();
  extras(request).stdout_to = ChildStdout::PIPE_FULL_NEVER_READ;
  extras(request).stderr_to = ChildStderr::PIPE_FULL_NEVER_READ;
  request.time_limit = std::chrono::seconds(8);
  const ChildResult answer = run(PAYLOAD, request);
  EXPECT_EQ(answer.ending, runner::ChildEnding::EXITED) << "the call outlasted its bound";
  EXPECT_TRUE(answer.status.success()) << answer.status.debug();
  EXPECT_EQ(answer.stdout_bytes, "");
  EXPECT_EQ(answer.stderr_bytes, "") << "the line was written after the bound";
  EXPECT_FALSE(fs::exists(sentinel()));
  const ChildResult next = run();
  EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
}

// A host that starts the hook without a standard stream: the call says
// which one it could not use and records nothing, so that the next call
// shows the primer.
TEST_F(HookStreamsTest, MissingStandardStreamShowsAndRecordsNothing) {
  const struct {
    const char* name;
    ChildStdin stdin_from;
    ChildStdout stdout_to;
    const char* phrase;
  } rows[] = {
      {"no standard input", ChildStdin::CLOSED, ChildStdout::PIPE,
       "reading standard input: Bad file descriptor"},
      {"no standard output", ChildStdin::PIPE, ChildStdout::CLOSED,
       "writing the primer to standard output: Bad file descriptor"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home());
    ChildRequest request = options();
    extras(request).stdin_from = row.stdin_from;
    extras(request).stdout_to = row.stdout_to;
    const ChildResult answer =
        run(row.stdin_from == ChildStdin::PIPE ? PAYLOAD : std::string_view(), request);
    EXPECT_TRUE(answer.status.success()) << answer.status.debug();
    EXPECT_EQ(answer.stdout_bytes, "");
    EXPECT_TRUE(is_one_error_line(answer.stderr_bytes, row.phrase));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sentinel())));
    const ChildResult next = run();
    EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
  }
}

// A host as hosts are: the payload (3 MiB, with a CR LF after it) written
// into a pipe while the hook runs, or redirected from a file; the answer read
// from another pipe. The whole payload is taken, so the host's writes never
// fail, and the answer is one line that ends in "\n" alone.
TEST_F(HookStreamsTest, PayloadThroughAPipeOrAFileIsAnsweredWithOneLine) {
  const std::string payload =
      R"({"session_id":"s","tool_input":")" + std::string(3 << 20, 'x') + "\"}\r\n";
  for (const ChildStdin stdin_from : {ChildStdin::PIPE, ChildStdin::FILE}) {
    SCOPED_TRACE(stdin_from == ChildStdin::PIPE ? "pipe" : "file");
    fs::remove_all(home());
    ChildRequest request = options();
    extras(request).stdin_from = stdin_from;
    const ChildResult answer = run(payload, request);
    EXPECT_TRUE(answer.status.success()) << answer.status.debug();
    if (stdin_from == ChildStdin::PIPE) {
      EXPECT_EQ(answer.input_written, payload.size()) << "the hook closed its input early";
    }
    EXPECT_TRUE(is_primer_line(answer.stdout_bytes)) << answer.stderr_bytes;
    EXPECT_EQ(count(answer.stdout_bytes, "\r"), 0u);
    EXPECT_EQ(answer.stderr_bytes, "");
    expect_recorded_and_tidy();
  }
}

}  // namespace
}  // namespace vrim_tests
