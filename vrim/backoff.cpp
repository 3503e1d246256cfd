/*
 * Sleeps between attempts, doubling each time: with first 1 ms and longest 5 ms, the pauses are 1,
 * 2, 4, 5, 5.
 */
#include "backoff.h"

#include <algorithm>
#include <thread>

namespace vrim {

bool Backoff::pause() {
  const Clock::time_point now = Clock::now();
  if (now >= deadline_) return false;
  Clock::duration pause = next_;
  if (deadline_ != NO_DEADLINE) pause = std::min(pause, deadline_ - now);
  std::this_thread::sleep_for(pause);
  next_ = std::min(next_ * 2, longest_);
  return true;
}

}  // namespace vrim
