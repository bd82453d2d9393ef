/*
 * Checks how a Rate averages bytes over its window while the test moves the global clock by hand.
 * Each test sets cachedTime before it builds a Rate, and the window test sets it again before
 * reads that should see samples age out. The running total is checked beside the average, since it
 * keeps bytes that have left the window and goes back to zero only on reset.
 */
#include <gtest/gtest.h>

#include "core/globals.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/rate.h"

using namespace vandrel;

namespace {

constexpr int64_t start_second = 1000000;

void
set_second(int64_t offset) {
  cachedTime = ulex::timer::from_seconds(start_second + offset) + ulex::timer(250000);
}

TEST(RateTest, CountsTheBytesOfTheLastSpanSeconds) {
  set_second(0);
  Rate rate(30);
  rate.insert(3000);

  set_second(10);
  EXPECT_EQ(rate.rate(), 100u);

  rate.insert(1000);
  rate.insert(2000);
  EXPECT_EQ(rate.rate(), 200u) << "two inserts in one second";

  set_second(30);
  EXPECT_EQ(rate.rate(), 200u) << "a sample span seconds old is still in the window";
  // Only the 3000 bytes inserted at second 10 remain, and 3000 / 30 is 100.
  set_second(31);
  EXPECT_EQ(rate.rate(), 100u) << "the oldest sample left";
  set_second(41);
  EXPECT_EQ(rate.rate(), 0u);
  EXPECT_EQ(rate.total(), 6000u);
}

TEST(RateTest, ResetForgetsSamplesAndTotal) {
  set_second(0);
  Rate rate(30);
  rate.insert(30000);
  rate.reset();

  EXPECT_EQ(rate.rate(), 0u);
  EXPECT_EQ(rate.total(), 0u);

  rate.insert(300);
  EXPECT_EQ(rate.rate(), 10u);
  EXPECT_EQ(rate.total(), 300u);
}

TEST(RateTest, InsertRefusesOutOfBoundsValues) {
  const std::string message = "Rate::insert(bytes) received out-of-bounds values..";
  set_second(0);
  Rate rate(30);

  EXPECT_EQ(error_text<internal_error>([&] { rate.insert(uint64_t(1) << 28); }), "(no error)");
  EXPECT_EQ(error_text<internal_error>([&] { rate.insert((uint64_t(1) << 28) + 1); }), message);

  // The window may fill up to 2^40 bytes; past that no insert is taken.
  for (int i = 1; i < 4096; i++)
    rate.insert(uint64_t(1) << 28);
  // The accepted insert above and these 4095 add up to exactly 2^40, which is still in bounds, so
  // one more byte is taken. After it even an insert of 0 throws.
  rate.insert(1);
  EXPECT_EQ(error_text<internal_error>([&] { rate.insert(0); }), message);
  EXPECT_EQ(rate.total(), (uint64_t(1) << 40) + 1);
}

}  // namespace
