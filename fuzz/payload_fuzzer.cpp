// libFuzzer target for vrim::read_payload, the streaming reader of the hook
// payload. On every input it must agree with a full document parse by
// nlohmann::json on the two things hook-check takes from a payload: whether
// it is acceptable (one JSON object whose top-level `agent_id`, if any, is a
// string or null), and whether it carries a top-level non-empty string
// `agent_id` (of duplicate members the last one wins in both readers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "payload.h"

namespace {

using json = nlohmann::json;

struct Reference {
  bool ok = false;
  bool is_subagent = false;
};

Reference reference_reading(std::string_view text) {
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return {};
  const auto agent = document.find("agent_id");
  if (agent == document.end()) return {true, false};
  if (!agent->is_string() && !agent->is_null()) return {};
  return {true, agent->is_string() && !agent->get_ref<const std::string&>().empty()};
}

[[noreturn]] void report(const char* what, const vrim::PayloadReading& reading,
                         const Reference& reference) {
  std::fprintf(stderr,
               "payload_fuzzer: %s\n  read_payload: ok=%d is_subagent=%d error=\"%s\"\n"
               "  document parse: ok=%d is_subagent=%d\n",
               what, reading.ok, reading.is_subagent, reading.error.c_str(), reference.ok,
               reference.is_subagent);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vrim::PayloadReading reading = vrim::read_payload(text);
  const Reference reference = reference_reading(text);

  if (reading.ok != reference.ok)
    report("disagrees on whether the payload is acceptable", reading, reference);
  if (reading.is_subagent != reference.is_subagent) {
    report("disagrees on whether a non-empty string agent_id is present", reading, reference);
  }
  // A rejected payload says why (hook-check prints it); an accepted one has
  // nothing to say.
  if (reading.ok != reading.error.empty())
    report("error text does not match the verdict", reading, reference);
  return 0;
}
