// One output stream of a child as the runner keeps it, on every system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace runner {

// Keeps the first `limit` bytes of a stream and counts every byte; the first
// `skip` bytes read (what the runner put there itself) are neither kept nor
// counted. A stream whose read failed is returned empty.
struct StreamCapture {
  std::string* kept;
  std::uint64_t* total;
  std::size_t limit;
  std::size_t skip = 0;
  bool failed = false;

  void take(const char* data, std::size_t size) {
    const std::size_t skipped = std::min(skip, size);
    skip -= skipped;
    const std::size_t fresh = size - skipped;
    *total += fresh;
    const std::size_t room = limit - std::min(limit, kept->size());
    if (!failed && room > 0) kept->append(data + skipped, std::min(room, fresh));
  }

  void fail() {
    failed = true;
    kept->clear();
  }
};

}  // namespace runner
