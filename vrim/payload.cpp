/*
 * Turns the scanner's verdict on a payload into a PayloadReading. Chunks go straight to the JSON
 * scanner, and finish() then judges in two steps: first whether the text had a fault, then which
 * type the watched agent_id had. read_payload() takes the same path with a single chunk, so both
 * ways in follow the same rules.
 */
#include "payload.h"

namespace vrim {
namespace {

// Why a payload was rejected, and where, in words that never quote it.
std::string describe(JsonFault fault, std::uint64_t at) {
  const std::string where = " at byte " + std::to_string(at);
  switch (fault) {
    case JsonFault::NONE:
      return {};
    case JsonFault::EMPTY:
      return "the payload is empty";
    case JsonFault::ENDS_EARLY:
      return "the payload ends early" + where;
    case JsonFault::NOT_AN_OBJECT:
      return "payload is not a JSON object";
    case JsonFault::BYTE_ORDER_MARK:
      return "byte-order mark at the start";
    case JsonFault::NUL_BYTE:
      return "NUL byte" + where;
    case JsonFault::NUL_IN_STRING:
      return "NUL byte in a string" + where;
    case JsonFault::CONTROL_IN_STRING:
      return "control character in a string" + where;
    case JsonFault::ILL_FORMED_UTF8:
      return "ill-formed UTF-8" + where;
    case JsonFault::INVALID_ESCAPE:
      return "invalid escape in a string" + where;
    case JsonFault::INVALID_UNICODE_ESCAPE:
      return "invalid \\u escape in a string" + where;
    case JsonFault::INVALID_NUMBER:
      return "invalid number" + where;
    case JsonFault::UNEXPECTED_BYTE:
      return "unexpected byte" + where;
    case JsonFault::MORE_THAN_ONE_VALUE:
      return "more than one value: unexpected byte" + where;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new JsonFault. This return keeps the function from running off its end for a value that
  // matches no case.
  return "unreadable" + where;
}

}  // namespace

PayloadReading PayloadScanner::finish() {
  const JsonVerdict verdict = scanner_.finish();
  PayloadReading reading;
  // A fault outranks the type of agent_id: {"agent_id":7,} is reported for its stray comma, not
  // for the number.
  if (verdict.fault != JsonFault::NONE) {
    reading.error = describe(verdict.fault, verdict.at);
    return reading;
  }
  switch (verdict.member.kind) {
    case WatchedMember::Kind::OTHER:
      reading.error = "agent_id is neither a string nor null";
      return reading;
    case WatchedMember::Kind::STRING:
      reading.is_subagent = !verdict.member.empty;
      break;
    case WatchedMember::Kind::ABSENT:
    case WatchedMember::Kind::NULL_VALUE:
      break;
  }
  reading.ok = true;
  return reading;
}

PayloadReading read_payload(std::string_view text) {
  PayloadScanner scanner;
  (void)scanner.feed(text);
  return scanner.finish();
}

}  // namespace vrim
