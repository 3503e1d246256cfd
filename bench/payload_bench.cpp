// vrim::read_payload on payloads of 1 KiB to 64 MiB. Two shapes of a large
// tool_input: one long string (a Write of a big file) and many small members
// (a MultiEdit with many edits). Time should grow linearly with the size;
// bytes_per_second shows the throughput per size, the BigO line the fit.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "payload.h"

namespace {

constexpr std::string_view kHead =
    R"({"session_id":"3f6c2a9e-51b4-4d0e-9a7c-8e2f1b6d4c03",)"
    R"("transcript_path":"/home/dana/.claude/projects/-home-dana-src/3f6c2a9e.jsonl",)"
    R"("cwd":"/home/dana/src","hook_event_name":"PreToolUse",)";

// A Write whose content is one string of about `size` bytes, with escapes.
std::string long_string_payload(std::size_t size) {
  std::string text(kHead);
  text += R"("tool_name":"Write","tool_input":{"file_path":"/home/dana/src/big.txt","content":")";
  while (text.size() + 4 < size) text += "int main() {\\n  return \\\"ok\\\" != nullptr;\\n}\\n\\t";
  text += R"("}})";
  return text;
}

// A MultiEdit with many small edits, about `size` bytes in all.
std::string many_members_payload(std::size_t size) {
  std::string text(kHead);
  text += R"("tool_name":"MultiEdit","tool_input":{"file_path":"/home/dana/src/a.cpp","edits":[)";
  for (std::uint64_t n = 0; text.size() + 4 < size; ++n) {
    if (n != 0) text += ',';
    text += R"({"old_string":"x)" + std::to_string(n) +
            R"(","new_string":"y","replace_all":false,"n":)" + std::to_string(n) + "}";
  }
  text += "]}}";
  return text;
}

template <std::string (*make)(std::size_t)>
void BM_read_payload(benchmark::State& state) {
  const std::string payload = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    vrim::PayloadReading reading = vrim::read_payload(payload);
    if (!reading.ok || reading.is_subagent) {
      state.SkipWithError("the payload was not read as a main agent's call");
      break;
    }
    benchmark::DoNotOptimize(reading);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
  state.SetComplexityN(static_cast<std::int64_t>(payload.size()));
}
BENCHMARK_TEMPLATE(BM_read_payload, long_string_payload)
    ->Name("BM_read_payload/long_string")
    ->RangeMultiplier(4)
    ->Range(1 << 10, 64 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_read_payload, many_members_payload)
    ->Name("BM_read_payload/many_members")
    ->RangeMultiplier(4)
    ->Range(1 << 10, 64 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
