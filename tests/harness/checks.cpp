#include "checks.h"

#include <utility>

namespace harness {

void fail(std::string message, const char* file, int line) {
  throw CheckFailure{std::move(message), file, line};
}

void fail(std::string message, SourcePosition where) {
  fail(std::move(message), where.file, where.line);
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string equality_report(std::string_view message, std::string_view left,
                            std::string_view right) {
  std::string report = "assertion `left == right` failed: ";
  report += message;
  report += "\n  left: ";
  report += debug_quote(left);
  report += "\n right: ";
  report += debug_quote(right);
  return report;
}

}  // namespace harness
