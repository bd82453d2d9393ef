/*
 * Checks the timer conversions and the queue of timed items: which inserts and erases are refused,
 * in what order due items run, and what an item's destructor demands. An item needs a slot before
 * it can be queued, and its stored time marks it as queued. The queue's contents and that time are
 * separate state, so several tests put the two out of step on purpose.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

#include "support/error_text.h"
#include "ulex/priority_queue.h"

using namespace ulex;

namespace {

struct Recorder {
  std::vector<int>* order;
  int id;
  void run() { order->push_back(id); }
};

// Pops and runs every item due by now, as the library's perform() does.
void
run_due(priority_queue_default& queue, timer now) {
  while (!queue.empty() && queue.top()->time() <= now) {
    priority_item* item = queue.top();
    queue.pop();
    // pop() leaves the time in the item. It is cleared before the call so that the slot can insert
    // the same item again; otherwise that insert would throw as already queued.
    item->clear_time();
    item->call();
  }
}

}  // namespace

TEST(Timer, ConversionsAndCurrentTime) {
  EXPECT_EQ(timer_from_timeval(1000, 250000).usec(), 1000250000);
  EXPECT_EQ(timer::from_seconds(3).usec(), 3000000);
  // One microsecond short of three seconds, so both conversions must round down.
  EXPECT_EQ(timer(2999999).seconds(), 2);
  EXPECT_EQ(timer(2999999).round_seconds().usec(), 2000000);
  EXPECT_GT(timer::current(), timer::from_seconds(1700000000));
}

TEST(PriorityQueue, InsertRefusals) {
  priority_queue_default queue;
  std::vector<int> order;
  Recorder r{&order, 1};
  priority_item item;

  EXPECT_EQ(error_text<std::logic_error>([&] { priority_queue_insert(&queue, &item, timer()); }),
            "priority_queue_insert(...) received a bad timer.");
  // The time is good now, but the item still has no slot.
  EXPECT_EQ(error_text<std::logic_error>([&] { priority_queue_insert(&queue, &item, timer(5)); }),
            "priority_queue_insert(...) called on an invalid item.");

  item.set_slot(mem_fn(&r, &Recorder::run));
  priority_queue_insert(&queue, &item, timer(5));
  EXPECT_EQ(error_text<std::logic_error>([&] { priority_queue_insert(&queue, &item, timer(6)); }),
            "priority_queue_insert(...) called on an already queued item.");

  // An item whose time was cleared behind the queue's back is still found.
  item.clear_time();
  EXPECT_EQ(error_text<std::logic_error>([&] { priority_queue_insert(&queue, &item, timer(6)); }),
            "priority_queue_insert(...) item found in queue.");
  // Restoring the time makes the item count as queued again. With the time cleared, erase would
  // return without doing anything and leave the entry in the queue.
  item.set_time(timer(5));
  priority_queue_erase(&queue, &item);
  EXPECT_TRUE(queue.empty());
}

TEST(PriorityQueue, EraseOfUnqueuedDoesNothingAndMissingThrows) {
  priority_queue_default queue;
  std::vector<int> order;
  Recorder r{&order, 1};
  priority_item item;
  item.set_slot(mem_fn(&r, &Recorder::run));

  priority_queue_erase(&queue, &item);

  // A time without a queue entry makes erase search and throw, yet it still leaves the item
  // unqueued.
  item.set_time(timer(7));
  EXPECT_EQ(error_text<std::logic_error>([&] { priority_queue_erase(&queue, &item); }),
            "priority_queue_erase(...) could not find item in queue.");
  EXPECT_FALSE(item.is_queued());
}

TEST(PriorityQueue, RunsInTimeOrderAfterErase) {
  priority_queue_default queue;
  std::vector<int> order;
  std::vector<Recorder> recorders;
  // All recorders are in place before a slot takes the address of one, since growth of the vector
  // would move them.
  for (int i = 0; i < 6; ++i)
    recorders.push_back(Recorder{&order, i});

  priority_item items[6];
  const int64_t times[6] = {50, 10, 40, 10, 30, 20};

  for (int i = 0; i < 6; ++i) {
    items[i].set_slot(mem_fn(&recorders[i], &Recorder::run));
    priority_queue_insert(&queue, &items[i], timer(times[i]));
  }

  // Removes id 2, due at 40. By 35, ids 1 and 3 (at 10), 5 (at 20) and 4 (at 30) have run, which
  // leaves id 0 at 50.
  priority_queue_erase(&queue, &items[2]);
  run_due(queue, timer(35));
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[2], 5);
  EXPECT_EQ(order[3], 4);
  // Two items due at the same time both ran in the same pass, in either order.
  EXPECT_EQ(order[0] + order[1], 1 + 3);

  run_due(queue, timer(100));
  EXPECT_EQ(order.back(), 0);
  EXPECT_TRUE(queue.empty());
}

TEST(PriorityQueue, TaskReArmsItselfFromItsSlot) {
  priority_queue_default queue;
  struct Periodic {
    priority_queue_default* queue;
    priority_item item;
    int runs = 0;
    void run() {
      // Runs at 100, 101 and 102; the third run inserts nothing, which ends the loop in run_due().
      if (++runs < 3)
        priority_queue_insert(queue, &item, timer(100 + runs));
    }
  } periodic{&queue, {}};

  periodic.item.set_slot(mem_fn(&periodic, &Periodic::run));
  priority_queue_insert(&queue, &periodic.item, timer(100));
  run_due(queue, timer(1000));
  EXPECT_EQ(periodic.runs, 3);
  EXPECT_FALSE(periodic.item.is_queued());
}

TEST(PriorityItem, DestroyingAQueuedItemThrows) {
  priority_queue_default queue;
  std::vector<int> order;
  Recorder r{&order, 1};
  auto* item = new priority_item;
  item->set_slot(mem_fn(&r, &Recorder::run));
  priority_queue_insert(&queue, item, timer(5));
  // The queue no longer points to the item, but the item keeps its time, so its destructor still
  // takes it for queued.
  queue.pop();
  item->set_slot(nullptr);  // nothing to leak when the destructor throws

  EXPECT_EQ(error_text<std::logic_error>([&] { delete item; }),
            "priority_item::~priority_item() called on a queued item.");
}

TEST(PriorityItem, ReplacingTheSlotWithItselfKeepsIt) {
  std::vector<int> order;
  Recorder r{&order, 4};
  priority_item item;
  auto* slot = mem_fn(&r, &Recorder::run);
  item.set_slot(slot);
  // Setting the slot already held must not delete it, or call() would use a freed object.
  item.set_slot(slot);
  item.call();
  EXPECT_EQ(order, std::vector<int>{4});
}
