#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "ulex/ranges.h"

namespace {

typedef ulex::ranges<uint32_t> Ranges;
typedef std::vector<std::pair<uint32_t, uint32_t>> Pairs;

Pairs
contents(const Ranges& r) {
  return Pairs(r.begin(), r.end());
}

// Starts from [10, 20) and [30, 40).
Ranges
two_ranges() {
  Ranges r;
  r.insert(30, 40);
  r.insert(10, 20);
  return r;
}

}  // namespace

TEST(Ranges, InsertMergesOverlappingAndTouchingRanges) {
  struct Case {
    uint32_t first, last;
    Pairs expected;
  } cases[] = {
    {0, 5, {{0, 5}, {10, 20}, {30, 40}}},
    {45, 50, {{10, 20}, {30, 40}, {45, 50}}},
    {22, 25, {{10, 20}, {22, 25}, {30, 40}}},
    {5, 10, {{5, 20}, {30, 40}}},    // touches the start
    {20, 25, {{10, 25}, {30, 40}}},  // touches the end
    {12, 18, {{10, 20}, {30, 40}}},  // inside
    {15, 35, {{10, 40}}},            // bridges two
    {20, 30, {{10, 40}}},            // fills the gap exactly
    {0, 100, {{0, 100}}},            // swallows both
    {25, 25, {{10, 20}, {30, 40}}},  // empty
    {35, 25, {{10, 20}, {30, 40}}},  // reversed
  };

  for (const Case& c : cases) {
    Ranges r = two_ranges();
    r.insert(c.first, c.last);
    EXPECT_EQ(contents(r), c.expected) << "insert [" << c.first << ", " << c.last << ")";
  }
}

TEST(Ranges, EraseTrimsRemovesAndSplits) {
  struct Case {
    uint32_t first, last;
    Pairs expected;
  } cases[] = {
    {0, 10, {{10, 20}, {30, 40}}},
    {20, 30, {{10, 20}, {30, 40}}},
    {12, 15, {{10, 12}, {15, 20}, {30, 40}}},  // split
    {10, 15, {{15, 20}, {30, 40}}},
    {15, 20, {{10, 15}, {30, 40}}},
    {10, 20, {{30, 40}}},
    {15, 35, {{10, 15}, {35, 40}}},  // trims both
    {5, 45, {}},
    {0, 35, {{35, 40}}},
    {19, 31, {{10, 19}, {31, 40}}},
    {15, 15, {{10, 20}, {30, 40}}},
  };

  for (const Case& c : cases) {
    Ranges r = two_ranges();
    r.erase(c.first, c.last);
    EXPECT_EQ(contents(r), c.expected) << "erase [" << c.first << ", " << c.last << ")";
  }

  // Three ranges, the middle one wholly inside the erased range.
  Ranges r = two_ranges();
  r.insert(50, 60);
  r.erase(15, 55);
  EXPECT_EQ(contents(r), (Pairs{{10, 15}, {55, 60}}));
}

TEST(Ranges, HasAndFindAtTheBoundaries) {
  Ranges r = two_ranges();

  for (uint32_t v : {10u, 19u, 30u, 39u})
    EXPECT_TRUE(r.has(v)) << v;
  for (uint32_t v : {0u, 9u, 20u, 29u, 40u, 1000u})
    EXPECT_FALSE(r.has(v)) << v;

  // find: the range holding the value, else the next one.
  EXPECT_EQ(r.find(0)->first, 10u);
  EXPECT_EQ(r.find(19)->first, 10u);
  EXPECT_EQ(r.find(20)->first, 30u);
  EXPECT_EQ(r.find(40), r.end());

  // The full value range of the type.
  Ranges all;
  all.insert(0, UINT32_MAX);
  all.erase(0, 1);
  EXPECT_EQ(contents(all), (Pairs{{1, UINT32_MAX}}));
  EXPECT_TRUE(all.has(UINT32_MAX - 1));
  EXPECT_FALSE(all.has(UINT32_MAX));
}
