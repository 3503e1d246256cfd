// The first-run payload reader against the other candidate, Boost.JSON's
// incremental basic_parser, on the same payloads fed in the same 64 KiB
// chunks the tool reads, from 1 KiB to 64 MiB:
//   - escapes_utf8: a Write whose content is full of escapes and non-ASCII
//     text (the case that matters: a big file written by the agent);
//   - ascii: a Write of plain source text;
//   - many_members: a MultiEdit with many small edits;
//   - big_numbers: numbers beyond the range of a double (1e400, 400 digits),
//     which the tool must accept without converting.
// Each reader only has to find the top-level agent_id, as hook-check does.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fd_io.h"
#include "payload.h"

#ifdef VRIM_BENCH_BOOST_JSON
#include <boost/json/basic_parser_impl.hpp>
#endif

namespace {

constexpr std::string_view HEAD =
    R"({"session_id":"3f6c2a9e-51b4-4d0e-9a7c-8e2f1b6d4c03",)"
    R"("transcript_path":"/home/dana/.claude/projects/-home-dana-src/3f6c2a9e.jsonl",)"
    R"("cwd":"/home/dana/src","hook_event_name":"PreToolUse",)";

std::string write_payload(std::size_t size, std::string_view line) {
  std::string text(HEAD);
  text += R"("tool_name":"Write","tool_input":{"file_path":"/home/dana/src/big.txt","content":")";
  while (text.size() + 4 < size) text += line;
  text += R"("}})";
  return text;
}

// Escapes of every kind, two-, three- and four-byte UTF-8, and escaped
// surrogate pairs: about a third of the bytes are not plain ASCII.
std::string escapes_utf8_payload(std::size_t size) {
  return write_payload(
      size,
      "// r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \\\"quoted\\\" "
      "\\u00e9\\ud83d\\ude00 \xf0\x9f\x98\x80 back\\\\slash\\ttab\\n");
}

std::string ascii_payload(std::size_t size) {
  return write_payload(size, "int main() {\\n  return \\\"ok\\\" != nullptr;\\n}\\n\\t");
}

std::string many_members_payload(std::size_t size) {
  std::string text(HEAD);
  text += R"("tool_name":"MultiEdit","tool_input":{"file_path":"/home/dana/src/a.cpp","edits":[)";
  for (std::uint64_t n = 0; text.size() + 4 < size; ++n) {
    if (n != 0) text += ',';
    text += R"({"old_string":"x)" + std::to_string(n) +
            R"(","new_string":"y","replace_all":false,"n":)" + std::to_string(n) + "}";
  }
  text += "]}}";
  return text;
}

std::string big_numbers_payload(std::size_t size) {
  std::string text(HEAD);
  text += R"("tool_name":"Calc","tool_input":{"values":[0)";
  const std::string digits(400, '7');
  while (text.size() + 4 < size) text += ",1e400,-2.5E-400," + digits;
  text += "]}}";
  return text;
}

// Feeds `payload` in READ_CHUNK_SIZE pieces; false when it was rejected.
bool read_with_scanner(std::string_view payload) {
  vrim::PayloadScanner scanner;
  for (std::size_t at = 0; at < payload.size(); at += vrim::READ_CHUNK_SIZE) {
    (void)scanner.feed(payload.substr(at, vrim::READ_CHUNK_SIZE));
  }
  const vrim::PayloadReading reading = scanner.finish();
  return reading.ok && !reading.is_subagent;
}

#ifdef VRIM_BENCH_BOOST_JSON
// Boost.JSON's SAX handler, keeping only the top-level agent_id.
struct BoostHandler {
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::size_t depth = 0;
  std::string key;  // the current top-level key, built from its parts
  bool value_is_agent_id = false;
  bool is_subagent = false;

  void scalar(bool subagent) {
    if (value_is_agent_id) is_subagent = subagent;
    value_is_agent_id = false;
  }
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return ++depth, scalar(false), true; }
  bool on_object_end(std::size_t, error_code&) { return --depth, true; }
  bool on_array_begin(error_code&) { return ++depth, scalar(false), true; }
  bool on_array_end(std::size_t, error_code&) { return --depth, true; }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth == 1 && key.size() < 16) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    on_key_part(s, 0, ec);
    value_is_agent_id = depth == 1 && key == "agent_id";
    key.clear();
    return true;
  }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view s, std::size_t n, error_code&) {
    return scalar(n + s.size() > 0), true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return scalar(false), true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar(false), true; }
  bool on_double(double, string_view, error_code&) { return scalar(false), true; }
  bool on_bool(bool, error_code&) { return scalar(false), true; }
  bool on_null(error_code&) { return scalar(false), true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

bool read_with_boost(std::string_view payload, std::string& error) {
  boost::json::parse_options options;
  options.max_depth = std::size_t(-1);
  boost::json::basic_parser<BoostHandler> parser(options);
  boost::json::error_code ec;
  for (std::size_t at = 0; at < payload.size(); at += vrim::READ_CHUNK_SIZE) {
    const std::string_view chunk = payload.substr(at, vrim::READ_CHUNK_SIZE);
    parser.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) break;
  }
  if (!ec) parser.write_some(false, nullptr, 0, ec);
  if (ec) error = ec.message();
  return !ec && !parser.handler().is_subagent;
}

#else
bool read_with_boost(std::string_view, std::string& error) {
  error = "built without Boost.JSON";
  return false;
}
#endif

template <std::string (*make)(std::size_t), bool WITH_BOOST>
void BM_reader(benchmark::State& state) {
  const std::string payload = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string error;
    const bool ok = WITH_BOOST ? read_with_boost(payload, error) : read_with_scanner(payload);
    if (!ok) {
      state.SkipWithError(("rejected: " + error).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
  state.SetComplexityN(static_cast<std::int64_t>(payload.size()));
}

#define READER_BENCHMARK(shape, reader, boost)          \
  BENCHMARK_TEMPLATE(BM_reader, shape##_payload, boost) \
      ->Name("BM_" #reader "/" #shape)                  \
      ->RangeMultiplier(8)                              \
      ->Range(1 << 10, 64 << 20)                        \
      ->Unit(benchmark::kMicrosecond)                   \
      ->Complexity(benchmark::oN)

READER_BENCHMARK(escapes_utf8, scanner, false);
READER_BENCHMARK(ascii, scanner, false);
READER_BENCHMARK(many_members, scanner, false);
READER_BENCHMARK(big_numbers, scanner, false);
// Registered only where built: a family whose every run fails leaves the
// library nothing to fit a complexity to, and it crashes.
#ifdef VRIM_BENCH_BOOST_JSON
READER_BENCHMARK(escapes_utf8, boost, true);
READER_BENCHMARK(ascii, boost, true);
READER_BENCHMARK(many_members, boost, true);
READER_BENCHMARK(big_numbers, boost, true);
#endif

}  // namespace

BENCHMARK_MAIN();
