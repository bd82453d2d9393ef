#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth/throttle_internal.h"
#include "bandwidth/throttle_list.h"
#include "bandwidth/throttle_node.h"
#include "core/globals.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/throttle.h"

using namespace vandrel;

namespace {

constexpr ulex::timer start_time = ulex::timer(1000000250000);  // 1 000 000.25 s
constexpr uint32_t unlimited = std::numeric_limits<int32_t>::max();

// A root throttle on a clock that the test moves, and throttle nodes that
// count their activations.
class ThrottleTest : public ::testing::Test {
protected:
  void SetUp() override { cachedTime = start_time; }

  void TearDown() override {
    for (auto& n : m_nodes)
      n->list->erase(n->node.get());
    m_nodes.clear();
    Throttle::destroy_throttle(m_root);
  }

  // A node in the list, woken `woken` times so far.
  struct TestNode {
    ThrottleList* list;
    std::unique_ptr<ThrottleNode> node;
    int woken = 0;
  };

  TestNode* add_node(ThrottleList* list) {
    m_nodes.emplace_back(new TestNode{list, std::unique_ptr<ThrottleNode>(new ThrottleNode(30))});
    TestNode* n = m_nodes.back().get();
    n->node->slot_activate() = [n] { n->woken++; };
    list->insert(n->node.get());
    return n;
  }

  const ulex::priority_item& task() { return static_cast<ThrottleInternal*>(m_root)->task_tick(); }

  // Runs the root's tick as the scheduler does: at its time, or that much
  // late, off the queue before the slot runs.
  void fire(ulex::timer late = ulex::timer()) {
    ASSERT_FALSE(taskScheduler.empty());
    ulex::priority_item* item = taskScheduler.top();
    ASSERT_EQ(item, &task());
    cachedTime = item->time() + late;
    ulex::priority_queue_erase(&taskScheduler, item);
    item->call();
  }

  struct Traffic {
    std::vector<uint64_t> sent;
    std::string order;  // the letter of each connection each time it sent
  };

  // Gives each list one connection, named A, B, ... in order, that like a
  // peer connection sends all the quota it may and then waits to be woken,
  // and runs the root's ticks for that many seconds.
  Traffic run_connections(const std::vector<ThrottleList*>& lists, int seconds) {
    std::vector<TestNode*> nodes;
    for (ThrottleList* list : lists)
      nodes.push_back(add_node(list));

    const ulex::timer end = cachedTime + ulex::timer::from_seconds(seconds);
    Traffic traffic;
    traffic.sent.resize(nodes.size());

    for (int tick = 0; tick < 20 * seconds && cachedTime < end; tick++) {
      for (size_t i = 0; i < nodes.size(); i++)
        send_all(nodes[i], &traffic.sent[i], &traffic.order, char('A' + i));
      fire();
    }
    EXPECT_GE(cachedTime, end);
    return traffic;
  }

  // Sends all the node's quota, if it may send, and waits for more.
  void send_all(TestNode* n, uint64_t* sent, std::string* order, char name) {
    if (!n->list->is_active(n->node.get()))
      return;

    const uint32_t quota = n->list->node_quota(n->node.get());
    n->list->node_used(n->node.get(), quota);
    n->list->node_deactivate(n->node.get());
    *sent += quota;
    if (quota != 0)
      *order += name;
  }

  Throttle* m_root = Throttle::create_throttle();
  std::vector<std::unique_ptr<TestNode>> m_nodes;
};

TEST_F(ThrottleTest, MaxRateIsAtMostTwoToTheThirty) {
  EXPECT_FALSE(m_root->is_throttled());

  m_root->set_max_rate(1 << 30);
  EXPECT_EQ(m_root->max_rate(), uint32_t(1) << 30);
  EXPECT_TRUE(m_root->is_throttled());

  EXPECT_EQ(error_text<input_error>([&] { m_root->set_max_rate((1 << 30) + 1); }),
            "Throttle rate must be between 0 and 2^30.");
  EXPECT_EQ(m_root->max_rate(), uint32_t(1) << 30);

  m_root->set_max_rate(0);
  EXPECT_FALSE(m_root->is_throttled());
}

TEST_F(ThrottleTest, ChunkSizesGrowWithTheMaxRate) {
  struct Case {
    uint32_t rate;
    uint32_t min_chunk;
    uint32_t max_chunk;
  };
  const Case cases[] = {
    {8192, 512, 2048},      {8193, 1024, 4096},      {10000, 1024, 4096},     {32768, 1024, 4096},
    {32769, 1536, 6144},    {65536, 1536, 6144},     {131072, 2048, 8192},    {524288, 4096, 16384},
    {2097152, 8192, 32768}, {2097153, 16384, 65536}, {1 << 30, 16384, 65536},
  };
  ThrottleList* list = m_root->throttle_list();
  EXPECT_EQ(list->min_chunk_size(), 2048u) << "before any rate is set";
  EXPECT_EQ(list->max_chunk_size(), 16384u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    m_root->set_max_rate(c.rate);
    EXPECT_EQ(list->min_chunk_size(), c.min_chunk);
    EXPECT_EQ(list->max_chunk_size(), c.max_chunk);
  }
}

TEST_F(ThrottleTest, TicksComeSoonerAsTheRateGrows) {
  struct Case {
    uint32_t rate;  // of the root's list, bytes per second over 60 s
    int64_t interval;
  };
  // With a max chunk size of 16384, a fifth of a tick moves one chunk.
  const Case cases[] = {{500, 500000},   {4096, 500000},   {8192, 500000},
                        {20480, 400000}, {40960, 200000}, {163840, 100000}};

  m_root->set_max_rate(500000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Fills the 60-second window up to the rate.
    m_root->throttle_list()->add_rate(c.rate * 60 - m_root->rate()->rate() * 60);
    ASSERT_EQ(m_root->rate()->rate(), c.rate);
    fire();
    EXPECT_EQ((task().time() - cachedTime).usec(), c.interval);
  }
}

TEST_F(ThrottleTest, EnablingRunsATickWithHalfASecondOfQuota) {
  TestNode* a = add_node(m_root->throttle_list());
  ThrottleList* list = m_root->throttle_list();
  ASSERT_EQ(list->node_quota(a->node.get()), unlimited);

  m_root->set_max_rate(50000);
  ASSERT_TRUE(task().is_queued());
  EXPECT_EQ(task().time(), start_time + ulex::timer(500000)) << "an idle throttle ticks twice a second";
  EXPECT_EQ(list->node_quota(a->node.get()), 0u) << "the first quota goes to unthrottled traffic first";
  list->node_deactivate(a->node.get());

  fire();
  EXPECT_EQ(a->woken, 1);
  EXPECT_EQ(a->node->quota(), 6144u) << "one max chunk at 50000 bytes per second";
  EXPECT_EQ(list->node_quota(a->node.get()), 25000u) << "all of the first half second's quota";

  TestNode* b = add_node(list);
  list->node_deactivate(a->node.get());
  list->node_deactivate(b->node.get());

  m_root->set_max_rate(0);
  EXPECT_EQ(a->woken, 2);
  EXPECT_EQ(b->woken, 1);
  EXPECT_EQ(list->node_quota(a->node.get()), unlimited);
  EXPECT_EQ(list->node_quota(b->node.get()), unlimited);
  EXPECT_FALSE(task().is_queued());
  EXPECT_TRUE(taskScheduler.empty());
}

TEST_F(ThrottleTest, TicksLessThan90MillisecondsApartThrow) {
  m_root->set_max_rate(10000);
  cachedTime = start_time + ulex::timer(50000);

  EXPECT_EQ(error_text<internal_error>([&] { static_cast<ThrottleInternal*>(m_root)->receive_tick(); }),
            "ThrottleInternal::receive_tick() called at a to short interval.");
}

TEST_F(ThrottleTest, SlavesFollowTheirRoot) {
  Throttle* slave = m_root->create_slave();
  EXPECT_FALSE(slave->throttle_list()->is_enabled());

  m_root->set_max_rate(20000);
  EXPECT_TRUE(slave->throttle_list()->is_enabled());
  EXPECT_EQ(slave->max_rate(), 0u) << "a slave keeps its own rate";

  Throttle* later = m_root->create_slave();
  EXPECT_TRUE(later->throttle_list()->is_enabled()) << "enabled at once under a limiting root";
  EXPECT_EQ(later->max_rate(), 20000u);
  EXPECT_FALSE(static_cast<ThrottleInternal*>(later)->task_tick().is_queued()) << "slaves have no tick";

  m_root->set_max_rate(0);
  EXPECT_FALSE(slave->throttle_list()->is_enabled());
  EXPECT_FALSE(later->throttle_list()->is_enabled());
  EXPECT_EQ(error_text<input_error>([&] { Throttle::destroy_throttle(slave); }),
            "Only a throttle made by create_throttle() can be destroyed.");
}

// Two slaves take their turns with the root's own list; the quota of the
// second before enabling went to the root's list.
TEST_F(ThrottleTest, TwoSlavesShareTheRootsQuotaWithItsOwnList) {
  m_root->set_max_rate(20000);
  const Traffic traffic = run_connections(
    {m_root->create_slave()->throttle_list(), m_root->create_slave()->throttle_list(), m_root->throttle_list()}, 60);

  const uint64_t total = traffic.sent[0] + traffic.sent[1] + traffic.sent[2];
  EXPECT_LE(total, 20000u * 61) << "the root's limit holds";
  for (uint64_t sent : traffic.sent)
    EXPECT_GE(sent, total / 4) << "no list starves: " << traffic.order;

  const uint64_t counted = m_root->rate()->total();
  EXPECT_LE(counted, total) << "the root counts its slaves' bytes";
  EXPECT_GE(counted, total - 2 * 20000) << "up to their last tick";
}

TEST_F(ThrottleTest, SlaveLimitHoldsUnderItsRoot) {
  m_root->set_max_rate(20000);
  Throttle* slow = m_root->create_slave();
  slow->set_max_rate(1000);
  const Traffic traffic = run_connections({slow->throttle_list(), m_root->create_slave()->throttle_list()}, 60);

  EXPECT_GT(traffic.sent[0], 0u);
  EXPECT_LE(traffic.sent[0], 1000u * 60);
  EXPECT_GT(traffic.sent[1], 10 * traffic.sent[0]);
  EXPECT_LE(traffic.sent[0] + traffic.sent[1], 20000u * 60);
}

TEST_F(ThrottleTest, ASlaveWithoutLimitTakesWhatItsRootGives) {
  Throttle* slave = m_root->create_slave();
  m_root->set_max_rate(20000);
  ASSERT_EQ(slave->max_rate(), 0u);

  const Traffic traffic = run_connections({slave->throttle_list()}, 10);
  EXPECT_GE(traffic.sent[0], 20000u * 10 / 2);
  EXPECT_LE(traffic.sent[0], 20000u * 10);
}

// While the root does not limit, its slaves' bytes are not collected; they
// do not reach the root's rate in one piece when it starts limiting.
TEST_F(ThrottleTest, BytesBeforeLimitingStayOutOfTheRootsRate) {
  Throttle* slave = m_root->create_slave();
  for (int i = 0; i < 2; i++)
    slave->throttle_list()->add_rate(1 << 28);

  m_root->set_max_rate(20000);
  for (int i = 0; i < 3; i++)
    fire();
  EXPECT_EQ(m_root->rate()->total(), 0u);
}

// A tick long overdue (a stalled loop, a jump of the clock) brings the
// quota of 0.75 seconds, here 15000 bytes, and no more.
TEST_F(ThrottleTest, AnOverdueTickBringsAtMostThreeQuartersOfASecond) {
  ThrottleList* list = m_root->throttle_list();
  TestNode* a = add_node(list);
  m_root->set_max_rate(20000);
  list->node_deactivate(a->node.get());

  fire(ulex::timer::from_seconds(9));
  ASSERT_EQ(a->woken, 1);
  ASSERT_EQ(list->node_quota(a->node.get()), 10000u) << "the quota of enabling";

  list->node_used_unthrottled(15000);
  EXPECT_EQ(list->node_quota(a->node.get()), 10000u) << "the overdue tick's quota covered it";
  list->node_used_unthrottled(1);
  EXPECT_EQ(list->node_quota(a->node.get()), 9999u);
}

// A connection that starts after the throttle was idle for long, just
// before a tick, sends at most one second's worth more than the rate
// allows from its start on (and the slice it holds), at every tick of a
// run; over the run it still gets the rate. Rates from those of idle ticks
// to those of the shortest interval.
TEST_F(ThrottleTest, AnIdleThrottleLetsThroughAtMostASecondsWorthAhead) {
  for (const uint32_t rate : {20000u, 100000u, 2097152u, 16777216u}) {
    SCOPED_TRACE(rate);
    Throttle::destroy_throttle(m_root);
    m_root = Throttle::create_throttle();
    cachedTime = start_time;
    m_root->set_max_rate(rate);
    for (int tick = 0; tick < 20; tick++)
      fire();
    cachedTime = task().time() - ulex::timer(1000);

    TestNode* n = add_node(m_root->throttle_list());
    const ulex::timer started = cachedTime;
    uint64_t sent = 0;
    std::string order;
    while (cachedTime < started + ulex::timer::from_seconds(10)) {
      send_all(n, &sent, &order, 'A');
      const uint64_t allowed =
        uint64_t(rate) * (cachedTime - started).usec() / 1000000 + rate + m_root->throttle_list()->max_chunk_size();
      ASSERT_LE(sent, allowed) << "after " << (cachedTime - started).usec() << " us";
      fire();
    }
    EXPECT_GE(sent, uint64_t(rate) * 9) << "the rate holds over the run";
    n->list->erase(n->node.get());
    m_nodes.clear();
  }
}

}  // namespace
