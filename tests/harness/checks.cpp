/*
 * Throws a failed check as a CheckFailure carrying its message and position, and words the report
 * for two unequal values.
 */
#include "checks.h"

#include <utility>

namespace harness {

void fail(std::string message, const char* file, int line) {
  throw CheckFailure{std::move(message), file, line};
}

void fail(std::string message, SourcePosition where) {
  fail(std::move(message), where.file, where.line);
}

std::string report_unequal(std::string_view message, std::string_view left_form,
                           std::string_view right_form) {
  std::string report = "assertion `left == right` failed: ";
  report += message;
  // The uneven indents line up the colons of both forms.
  report += "\n  left: ";
  report += left_form;
  report += "\n right: ";
  report += right_form;
  return report;
}

}  // namespace harness
