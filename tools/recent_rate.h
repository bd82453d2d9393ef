#ifndef VANDREL_TOOLS_RECENT_RATE_H
#define VANDREL_TOOLS_RECENT_RATE_H

// The rate a user watching a transfer wants to see: bytes per second over
// the last few seconds, from samples of a running byte count, falling to 0
// soon after the bytes stop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace vandrel_cli {

class RecentRate {
public:
  typedef std::chrono::steady_clock clock;

  explicit RecentRate(clock::duration window = std::chrono::seconds(5)) : m_window(window) {}

  // Records the count at time, which must not be before the previous
  // sample's. A count below the previous one (a counter that was reset)
  // starts the samples afresh.
  void sample(clock::time_point time, uint64_t count);

  // Bytes per second from the last sample taken at or before the window's
  // start (or the oldest) to the newest; 0 with fewer than two samples.
  uint64_t rate() const;

private:
  typedef std::pair<clock::time_point, uint64_t> sample_type;

  clock::duration m_window;
  std::deque<sample_type> m_samples;  // the oldest first
};

}  // namespace vandrel_cli

#endif
