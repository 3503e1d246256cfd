// Reading the hook payload that the host sends on standard input.
#pragma once

#include <string>
#include <string_view>

#include "json_scanner.h"

namespace vrim {

// What hook-check needs to know about one payload.
struct PayloadReading {
  bool ok = false;           // one JSON object whose agent_id, if any, is a string or null
  bool is_subagent = false;  // it carries a non-empty string `agent_id`
  std::string error;         // why it was rejected, when !ok; never quotes the payload
};

// The payload read in chunks as exactly one JSON object (json_scanner.h says
// what that checks), watching its top-level `agent_id`: a non-empty string
// marks a subagent's call; null or "" (the usual ways to write "none") mark
// the main agent's. Any other type is rejected like a malformed payload: the
// call then stays silent and records nothing, so a primer is never used up
// by a call whose caller cannot be told. Of duplicate members the last one
// wins.
class PayloadScanner {
 public:
  // Scans the next chunk. Returns false once the text is known to be bad;
  // further chunks are then ignored.
  bool feed(std::string_view chunk) { return scanner_.feed(chunk); }
  // Ends the text and returns the verdict.
  PayloadReading finish();

 private:
  JsonScanner scanner_{"agent_id"};
};

// Reads `text` as the whole payload (PayloadScanner on one chunk).
PayloadReading read_payload(std::string_view text);

}  // namespace vrim
