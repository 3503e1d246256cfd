// extract_additional_context on a tool's standard output of 1 KiB to 64 MiB:
// log lines and JSON log lines, one after another, with the envelope as the
// last line, so that every line is looked at. Time should grow linearly with
// the size; the bytes_per_second counter shows the throughput per size and
// the BigO line the fit to O(N).
//
// BM_hostile_line reads one line a hostile tool may print: 12 MiB of "[" (a
// nesting no parser should build), and a 12 MiB string that is not an
// envelope. Its peak_heap_MiB counter is the most heap memory the reader
// held at once while reading it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "harness/envelope_reader.h"

namespace {

constexpr std::string_view ENVELOPE =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"<qel-primer>\n<version>9.9.9</version>\n</qel-primer>"}})"
    "\n";

// About `size` bytes of output whose last line is the envelope.
std::string tool_output(std::size_t size) {
  std::string text;
  text.reserve(size + 256);
  for (std::uint64_t n = 0; text.size() + ENVELOPE.size() < size; ++n) {
    if (n % 2 == 0) {
      text += "2024-05-01T12:00:" + std::to_string(10 + n % 50) +
              "Z INFO vrim: checked the plugin home, nothing to do (call " + std::to_string(n) +
              ")\n";
    } else {
      text += R"({"level":"debug","msg":"hook call","seq":)" + std::to_string(n) +
              R"(,"tool":"Edit","ok":true,"elapsed_ms":0.42})"
              "\n";
    }
  }
  text += ENVELOPE;
  return text;
}

void BM_extract_additional_context(benchmark::State& state) {
  const std::string text = tool_output(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::optional<std::string> context = harness::extract_additional_context(text);
    if (!context) {
      state.SkipWithError("the envelope was not found");
      break;
    }
    benchmark::DoNotOptimize(context);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_extract_additional_context)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 64 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// Heap bytes in use, and the most in use since the last reset, counted by
// the replaced global allocation functions below: what the reader itself
// allocates, whatever the allocator does with freed pages.
std::atomic<std::int64_t> heap_in_use{0};
std::atomic<std::int64_t> heap_peak{0};

void reset_heap_peak() { heap_peak = heap_in_use.load(); }

constexpr std::size_t HOSTILE_LINE_SIZE = std::size_t{12} << 20;

void BM_hostile_line(benchmark::State& state) {
  const std::string text =
      state.range(0) == 0
          ? std::string(HOSTILE_LINE_SIZE, '[') + "\n"
          : R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":")" +
                std::string(HOSTILE_LINE_SIZE, 'x') + "\"}}\n";
  reset_heap_peak();
  const std::int64_t before = heap_in_use;
  for (auto _ : state) {
    std::optional<std::string> context = harness::extract_additional_context(text);
    benchmark::DoNotOptimize(context);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(heap_peak - before) / (1 << 20);
  state.SetLabel(state.range(0) == 0 ? "12 MiB of [" : "12 MiB string");
}
BENCHMARK(BM_hostile_line)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Counting allocation functions: each block carries its size in front.
namespace {
constexpr std::size_t HEADER = alignof(std::max_align_t);

void* counted_allocation(std::size_t size) {
  void* block = std::malloc(size + HEADER);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::int64_t now = heap_in_use += static_cast<std::int64_t>(size);
  std::int64_t peak = heap_peak;
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + HEADER;
}

void counted_release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - HEADER;
  heap_in_use -= static_cast<std::int64_t>(*static_cast<std::size_t*>(block));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* pointer) noexcept { counted_release(pointer); }
void operator delete[](void* pointer) noexcept { counted_release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_release(pointer); }

BENCHMARK_MAIN();
