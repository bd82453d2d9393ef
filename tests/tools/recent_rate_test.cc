// The rate shown to a user: over the last seconds only, falling to 0 once
// the bytes stop, restarting when the counter is reset.

#include <gtest/gtest.h>

#include "recent_rate.h"

using vandrel_cli::RecentRate;

namespace {

TEST(RecentRate, SpansTheLastWindowOnly) {
  using std::chrono::milliseconds;
  const RecentRate::clock::time_point start{};
  // (milliseconds since start, running count) samples, then the rate.
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint64_t>> samples;
    uint64_t rate;
  } cases[] = {
    {"no samples", {}, 0},
    {"one sample", {{0, 1000}}, 0},
    {"steady", {{0, 0}, {1000, 100}, {2000, 200}}, 100},
    {"a fast start is forgotten", {{0, 0}, {1000, 100000}, {3000, 100000}, {8000, 100500}}, 100},
    {"falls to 0 when nothing moves", {{0, 0}, {1000, 500000}, {7000, 500000}}, 0},
    {"a reset counter starts afresh", {{0, 0}, {1000, 900000}, {2000, 10}, {3000, 60}}, 50},
    {"half a second", {{0, 0}, {500, 1000}}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecentRate rate;
    for (const auto& sample : c.samples)
      rate.sample(start + milliseconds(sample.first), sample.second);
    EXPECT_EQ(rate.rate(), c.rate);
  }
}

}  // namespace
