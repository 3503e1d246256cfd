// Reading the hook payload that the host sends on standard input.
#pragma once

#include <string>
#include <string_view>

namespace vrim {

// What hook-check needs to know about one payload.
struct PayloadReading {
  bool ok = false;           // one JSON object whose agent_id, if any, is a string or null
  bool is_subagent = false;  // it carries a non-empty string `agent_id`
  std::string error;         // why it was rejected, when !ok; never quotes the payload
};

// Reads `text` as exactly one JSON object. Only the top-level `agent_id`
// member is looked at; everything else (which may be a multi-MiB tool input)
// is validated and dropped as it streams past, so time is linear in the size
// and no document tree is built. When a member appears twice, the last wins.
//
// agent_id: a non-empty string marks a subagent's call; null or "" (the usual
// ways to write "none") mark the main agent's. Any other type is rejected
// like a malformed payload: the call then stays silent and records nothing,
// so a primer is never used up by a call whose caller cannot be told.
PayloadReading read_payload(std::string_view text);

}  // namespace vrim
