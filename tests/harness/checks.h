// The suite's assertion mechanism. A failed check throws CheckFailure, which
// leaves the test's scope like any exception: every scope-bound value of the
// test (captured outputs, the environment guard, the temporary home, the
// lock holder) is released in reverse order of making before the failure
// reaches the runner, which reports the message exactly as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "text.h"

namespace harness {

struct CheckFailure {
  std::string message;
  const char* file;
  int line;
};

[[noreturn]] void fail(std::string message, const char* file, int line);

// A place in the source. A helper that checks on behalf of a test takes a
// parameter `SourcePosition where = SourcePosition::here()`, which names the
// line that called the helper, and reports its failures there: at the
// test's own line. (std::source_location does the same, but libstdc++ 12
// offers it to g++ only; clang 14 has the builtins below and not the one it
// needs.)
struct SourcePosition {
  const char* file;
  int line;

  static constexpr SourcePosition here(const char* file = __builtin_FILE(),
                                       int line = __builtin_LINE()) {
    return {file, line};
  }
};

// Ends the test with `message`, reported at `where`.
[[noreturn]] void fail(std::string message, SourcePosition where);

// The generic report for a value that had to be present but was absent.
inline constexpr std::string_view ABSENT_VALUE_MESSAGE = "expected a value, found none";

// The generic prefix for an operation that unexpectedly returned an error.
inline constexpr std::string_view ERROR_RESULT_MESSAGE = "unexpected error result";

// The generic report of a failed equality, with both values already in
// their diagnostic forms. Each kind of value compared with SUITE_ASSERT_EQ
// has an equality_report(message, left, right) that renders them.
std::string report_unequal(std::string_view message, std::string_view left_form,
                           std::string_view right_form);

// The present value of an optional (anything with has_value() and *), or
// the end of the test.
template <typename Optional>
auto take(const Optional& value, const char* file, int line) -> std::decay_t<decltype(*value)> {
  if (!value.has_value()) fail(std::string(ABSENT_VALUE_MESSAGE), file, line);
  return *value;
}

}  // namespace harness

// Ends the test with `message`, built only when the check fails.
#define SUITE_FAIL(message) ::harness::fail((message), __FILE__, __LINE__)

#define SUITE_CHECK(condition, message)    \
  do {                                     \
    if (!(condition)) SUITE_FAIL(message); \
  } while (false)

// A check without a message of the suite's: reports the condition as written.
#define SUITE_ASSERT(condition) SUITE_CHECK(condition, "assertion failed: " #condition)

// The same checks made by a helper on behalf of a test, reported at `where`
// (a SourcePosition naming the test's call of the helper).
#define SUITE_CHECK_AT(where, condition, message)          \
  do {                                                     \
    if (!(condition)) ::harness::fail((message), (where)); \
  } while (false)

#define SUITE_ASSERT_AT(where, condition) \
  SUITE_CHECK_AT(where, condition, "assertion failed: " #condition)

// The present value of an optional, or the end of the test.
#define SUITE_TAKE(optional) ::harness::take((optional), __FILE__, __LINE__)

// Two values must be equal; the report shows both in diagnostic form.
#define SUITE_ASSERT_EQ(left, right, message)                                       \
  do {                                                                              \
    const auto& suite_left_ = (left);                                               \
    const auto& suite_right_ = (right);                                             \
    if (!(suite_left_ == suite_right_))                                             \
      SUITE_FAIL(::harness::equality_report((message), suite_left_, suite_right_)); \
  } while (false)
