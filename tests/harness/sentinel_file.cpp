#include "sentinel_file.h"

#include <algorithm>
#include <memory>

#include "checks.h"
#include "system.h"
#include "text.h"

namespace harness {

namespace {

// What the suite writes: the compact record of `version`.
std::string sentinel_record(std::string_view version) {
  std::string content = "{\"version\":\"";
  content += version;
  content += "\"}";
  return content;
}

// What a read of the sentinel's path gave, before any judgement of it.
struct RawReading {
  std::string bytes;  // at most SENTINEL_READ_LIMIT
  std::uint64_t size = 0;
  bool cut = false;  // there may be more after `bytes`
};

// The message of a failed write: the runner's generic report of an error
// result, the system's words and its number.
std::string os_error(const sys::SystemError& error) {
  return std::string(ERROR_RESULT_MESSAGE) + ": " + error.text + " (os error " +
         std::to_string(error.code) + ")";
}

// Whatever the path gives without waiting, up to the limit; none when
// nothing can be read there.
std::optional<RawReading> read_raw(const std::filesystem::path& home) {
  sys::FileReader source(home / SENTINEL_FILE_NAME);
  if (!source.is_open()) return std::nullopt;
  const std::optional<std::uint64_t> regular_size = source.regular_size();
  RawReading reading;
  const auto buffer = std::make_unique<char[]>(64 * 1024);
  while (reading.bytes.size() < SENTINEL_READ_LIMIT) {
    const std::size_t wanted =
        std::min<std::size_t>(64 * 1024, SENTINEL_READ_LIMIT - reading.bytes.size());
    const long n = source.read_some(buffer.get(), wanted);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reading.bytes.append(buffer.get(), static_cast<std::size_t>(n));
  }
  const std::uint64_t read = reading.bytes.size();
  // A regular file says how much more it holds; anything else that filled
  // the limit may have more to give.
  reading.size = regular_size ? std::max(*regular_size, read) : read;
  reading.cut = regular_size ? reading.size > read : read == SENTINEL_READ_LIMIT;
  return reading;
}

// The length of `bytes` without a UTF-8 character that their end cuts
// short: a lead byte among the last three whose sequence needs more bytes
// than follow it. Anything else is left for validation to judge.
std::size_t without_cut_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

std::string SentinelText::for_message() const { return cut_stream_for_message(*text_, size_); }

std::string SentinelText::debug() const {
  return text_ ? "Some(" + debug_quote(*text_, size_) + ")" : "None";
}

std::string equality_report(std::string_view message, const SentinelText& left,
                            const SentinelText& right) {
  const auto quoted = [](const SentinelText& reading) {
    return reading.has_value() ? debug_quote(*reading, reading.size()) : std::string("None");
  };
  return report_unequal(message, quoted(left), quoted(right));
}

SentinelText read_sentinel_file(const std::filesystem::path& home) {
  std::optional<RawReading> reading = read_raw(home);
  if (!reading) return {};
  if (reading->cut) reading->bytes.resize(without_cut_character(reading->bytes));
  if (!is_valid_utf8(reading->bytes)) return {};
  return SentinelText(std::move(reading->bytes), reading->size);
}

std::optional<std::string> read_sentinel_bytes(const std::filesystem::path& home) {
  std::optional<RawReading> reading = read_raw(home);
  if (!reading) return std::nullopt;
  return std::move(reading->bytes);
}

void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where) {
  if (const std::optional<sys::SystemError> error =
          sys::write_file(home / SENTINEL_FILE_NAME, sentinel_record(version))) {
    fail(os_error(*error), where);
  }
}

}  // namespace harness
