// Waiting by pausing: what the tool does where the system offers nothing to
// wait on (a lock held by another call, a file another program holds open
// on Windows, a Windows pipe that cannot be polled).
#pragma once

#include <chrono>

namespace vrim {

using Clock = std::chrono::steady_clock;

// No deadline: wait as long as it takes.
inline constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

// Pauses that start short and double up to a longest one, and never go past
// a deadline, so that a short wait costs little and a long one few wake-ups.
class Backoff {
 public:
  Backoff(Clock::time_point deadline, std::chrono::microseconds first,
          std::chrono::microseconds longest)
      : deadline_(deadline), first_(first), next_(first), longest_(longest) {}

  // Sleeps for the next pause, cut at the deadline. False, without sleeping,
  // once the deadline has passed.
  bool pause();
  // Starts again from the first pause (after progress).
  void reset() { next_ = first_; }

 private:
  Clock::time_point deadline_;
  std::chrono::microseconds first_;
  std::chrono::microseconds next_;
  std::chrono::microseconds longest_;
};

}  // namespace vrim
