#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

#include "support/error_text.h"
#include "ulex/partial_queue.h"

namespace {

// Everything prepare_pop() and pop() yield.
std::vector<uint32_t>
drain(ulex::partial_queue* queue) {
  std::vector<uint32_t> values;
  while (queue->prepare_pop())
    values.push_back(queue->pop());
  return values;
}

}  // namespace

TEST(PartialQueue, KeysFallIntoLayersByMagnitude) {
  struct Case {
    uint32_t key;
    uint16_t layer;
  } cases[] = {
    {0, 0},  {1, 1},  {2, 1},  {3, 2},  {6, 2},   {7, 3},   {14, 3},  {15, 4},
    {30, 4}, {31, 5}, {62, 5}, {63, 6}, {126, 6}, {127, 7}, {254, 7},
  };

  for (const Case& c : cases)
    EXPECT_EQ(ulex::partial_queue::layer_from_key(c.key), c.layer) << "key " << c.key;
}

// Keys 0, 1, 2 and 3 go to layers 0, 1, 1 and 2: with two slots a layer,
// keys 1 and 2 fill layer 1, so the ceiling drops to 1 and popping stops
// after layer 1, never reaching key 3's value in the incomplete layer 2.
TEST(PartialQueue, PopsLowestLayerFirstAndStopsAfterAFullLayer) {
  ulex::partial_queue queue;
  queue.enable(2);
  queue.clear();

  EXPECT_TRUE(queue.insert(3, 30));
  EXPECT_TRUE(queue.insert(2, 20));
  EXPECT_EQ(queue.ceiling(), 255u);
  EXPECT_TRUE(queue.insert(1, 10));
  EXPECT_EQ(queue.ceiling(), 1u);
  EXPECT_FALSE(queue.insert(1, 11));
  EXPECT_FALSE(queue.insert(2, 21));
  EXPECT_TRUE(queue.insert(0, 0));

  EXPECT_EQ(drain(&queue), (std::vector<uint32_t>{0, 20, 10}));
}

TEST(PartialQueue, FillingLayerLowersTheCeilingToItsSmallestKey) {
  struct Case {
    uint32_t key;
    uint32_t ceiling;
  } cases[] = {
    {0, 0}, {2, 1}, {5, 3}, {14, 7}, {20, 15}, {62, 31}, {100, 63}, {254, 127},
  };

  for (const Case& c : cases) {
    ulex::partial_queue queue;
    queue.enable(1);
    queue.clear();

    EXPECT_TRUE(queue.insert(c.key, 1)) << "key " << c.key;
    EXPECT_EQ(queue.ceiling(), c.ceiling) << "key " << c.key;
    EXPECT_FALSE(queue.insert(c.ceiling, 2)) << "key " << c.key;
  }
}

// Incomplete layers are passed over up to layer 7; within a layer values
// come out in insertion order.
TEST(PartialQueue, PopsAcrossIncompleteLayersInInsertionOrder) {
  ulex::partial_queue queue;
  queue.enable(4);
  queue.clear();

  const uint32_t inserts[][2] = {{200, 1}, {5, 2}, {0, 3}, {6, 4}, {100, 5}, {3, 6}};
  for (const auto& kv : inserts)
    EXPECT_TRUE(queue.insert(kv[0], kv[1]));

  EXPECT_EQ(queue.ceiling(), 255u);
  EXPECT_EQ(drain(&queue), (std::vector<uint32_t>{3, 2, 4, 6, 5, 1}));
  EXPECT_FALSE(queue.prepare_pop());
}

// A key inserted below the layer being popped is popped next.
TEST(PartialQueue, InsertBelowThePopPositionIsPoppedNext) {
  ulex::partial_queue queue;
  queue.enable(4);
  queue.clear();
  queue.insert(10, 1);
  queue.insert(12, 2);

  ASSERT_TRUE(queue.prepare_pop());
  EXPECT_EQ(queue.pop(), 1u);

  queue.insert(0, 3);
  EXPECT_EQ(drain(&queue), (std::vector<uint32_t>{3, 2}));
}

TEST(PartialQueue, ClearEmptiesAndRaisesTheCeiling) {
  ulex::partial_queue queue;
  queue.enable(1);
  queue.clear();
  queue.insert(0, 1);
  ASSERT_EQ(queue.ceiling(), 0u);

  queue.clear();
  EXPECT_EQ(queue.ceiling(), 255u);
  EXPECT_FALSE(queue.prepare_pop());
  EXPECT_FALSE(queue.insert(255, 2));
  EXPECT_TRUE(queue.insert(254, 3));
  EXPECT_EQ(drain(&queue), (std::vector<uint32_t>{3}));
}

TEST(PartialQueue, DisabledQueueAcceptsAndYieldsNothing) {
  ulex::partial_queue queue;
  queue.clear();

  EXPECT_FALSE(queue.is_enabled());
  EXPECT_FALSE(queue.insert(0, 1));
  EXPECT_FALSE(queue.prepare_pop());

  queue.enable(8);
  EXPECT_TRUE(queue.is_enabled());
  EXPECT_EQ(queue.max_layer_size(), 8u);
}

TEST(PartialQueue, MisuseThrowsLogicErrors) {
  ulex::partial_queue queue;
  EXPECT_EQ(error_text<std::logic_error>([&] { queue.enable(0); }), "partial_queue::enable(...) ls == 0.");

  queue.enable(4);
  queue.clear();
  EXPECT_EQ(error_text<std::logic_error>([&] { queue.pop(); }), "partial_queue::pop() bad state.");

  queue.insert(0, 1);
  queue.prepare_pop();
  queue.pop();
  EXPECT_EQ(error_text<std::logic_error>([&] { queue.pop(); }), "partial_queue::pop() bad state.");

  // Shrinking without the clear() that must follow leaves layer 0 holding
  // more than it has room for.
  queue.clear();
  queue.insert(0, 1);
  queue.insert(0, 2);
  queue.enable(2);
  EXPECT_EQ(error_text<std::logic_error>([&] { queue.insert(0, 3); }),
            "partial_queue::insert(...) layer already full.");
}
