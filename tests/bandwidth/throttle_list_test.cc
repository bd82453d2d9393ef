/*
 * Drives a ThrottleList by hand and follows each byte of quota from a tick to the nodes. The quota
 * of one update_quota() call serves unthrottled traffic first and joins the unallocated pool at
 * the next call. From that pool nodes are given slices when they are inserted or while they wait,
 * and node_quota() offers an active node its own slice plus the rest of the pool. The tests
 * therefore depend on the number and order of ticks before each check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth/throttle_list.h"
#include "bandwidth/throttle_node.h"
#include "core/globals.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// What node_quota() returns while the list is disabled.
constexpr uint32_t unlimited = std::numeric_limits<int32_t>::max();

// A list with the default chunk sizes (2048 and 16384) and three nodes
// whose activation callbacks log their names.
class ThrottleListTest : public ::testing::Test {
protected:
  void SetUp() override {
    cachedTime = ulex::timer::from_seconds(1000000);

    for (int i = 0; i < 3; i++) {
      m_nodes.emplace_back(new ThrottleNode(30));
      const std::string name(1, char('A' + i));
      // The name is captured by value because the loop's string is gone by the time the callback
      // runs.
      m_nodes.back()->slot_activate() = [this, name] { m_woken.push_back(name); };
    }
  }

  // All three nodes are erased whether or not the test inserted them, so erase() has to accept a
  // node that is not in the list.
  void TearDown() override {
    for (auto& node : m_nodes)
      m_list->erase(node.get());
  }

  ThrottleNode* node(int i) { return m_nodes[i].get(); }

  // Enables the list and runs two ticks of the quota: it then has that
  // much unallocated and that much for unthrottled traffic.
  void enable_with(uint32_t quota) {
    // One tick would not be enough: its quota is still reserved for unthrottled traffic, and only
    // the second call moves it to the unallocated pool.
    m_list->enable();
    m_list->update_quota(quota);
    m_list->update_quota(quota);
  }

  // Destroyed after the nodes are erased in TearDown; its destructor may
  // throw, so it is not a plain member.
  std::unique_ptr<ThrottleList> m_list{new ThrottleList};
  std::vector<std::unique_ptr<ThrottleNode>> m_nodes;
  std::vector<std::string> m_woken;
};

TEST_F(ThrottleListTest, DisabledListDoesNotLimit) {
  m_list->insert(node(0));
  // Inserting a node that is already in the list changes nothing, so the size stays 1.
  m_list->insert(node(0));

  EXPECT_EQ(m_list->size(), 1u);
  EXPECT_TRUE(m_list->is_active(node(0)));
  EXPECT_EQ(m_list->node_quota(node(0)), unlimited);

  m_list->node_used(node(0), 100000);
  m_list->node_used_unthrottled(500);
  EXPECT_EQ(m_list->node_quota(node(0)), unlimited);
  EXPECT_EQ(node(0)->rate()->total(), 100000u);
  EXPECT_EQ(m_list->rate_added()->total(), 100500u);
  // Collecting returns the bytes added since the last collection, 100000 + 500, and starts again
  // from zero, while the total of rate_added() is kept.
  EXPECT_EQ(m_list->collect_rate_slave(), 100500u);
  EXPECT_EQ(m_list->collect_rate_slave(), 0u);
}

TEST_F(ThrottleListTest, InsertGivesAFirstSliceOfTheUnallocatedQuota) {
  enable_with(20000);

  m_list->insert(node(0));
  m_list->insert(node(1));
  EXPECT_EQ(node(0)->quota(), 16384u) << "at most the max chunk size";
  EXPECT_EQ(node(1)->quota(), 3616u) << "what is left";
  EXPECT_EQ(m_list->node_quota(node(1)), 3616u);

  // Before this, node 1 could use only its own 3616 bytes because the pool was empty. The 16384
  // taken back from node 0 go to the pool, which counts towards node 1's quota without changing
  // its slice.
  m_list->erase(node(0));
  EXPECT_FALSE(m_list->is_throttled(node(0)));
  EXPECT_EQ(node(0)->quota(), 0u);
  EXPECT_EQ(m_list->node_quota(node(1)), 3616u + 16384u) << "the erased node's quota is unallocated again";
}

TEST_F(ThrottleListTest, NodeQuotaIsZeroBelowTheMinChunkSize) {
  enable_with(1000);
  m_list->insert(node(0));
  EXPECT_EQ(node(0)->quota(), 1000u);
  EXPECT_EQ(m_list->node_quota(node(0)), 0u) << "1000 of 2048";

  m_list->update_quota(1000);
  EXPECT_EQ(m_list->node_quota(node(0)), 0u) << "2000 of 2048";

  // The pool may hold at most the quota of the current tick. Passing 2000 lets both earlier
  // amounts of 1000 stay in it; another tick of 1000 would hand one back and leave the node at
  // 2000, still below 2048.
  m_list->update_quota(2000);
  EXPECT_EQ(m_list->node_quota(node(0)), 1000u + 1000u + 1000u) << "the node's 1000 and 2000 unallocated";
}

TEST_F(ThrottleListTest, WaitingNodesWakeInOrderOneSliceEach) {
  m_list->enable();
  for (int i = 0; i < 3; i++) {
    m_list->insert(node(i));
    // No tick has run yet, so there is nothing to send and each node starts to wait, in the order
    // A, B, C.
    ASSERT_EQ(m_list->node_quota(node(i)), 0u);
    m_list->node_deactivate(node(i));
  }
  EXPECT_TRUE(m_list->is_inactive(node(0)));

  m_list->update_quota(34000);
  EXPECT_TRUE(m_woken.empty()) << "this tick's quota goes to unthrottled traffic first";

  // The first 34000 bytes are now in the pool. A and B take 16384 each, which leaves 34000 - 32768
  // = 1232 for C. That is less than 2048, so C keeps the bytes but is not woken.
  m_list->update_quota(34000);
  EXPECT_EQ(m_woken, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(node(0)->quota(), 16384u);
  EXPECT_EQ(node(1)->quota(), 16384u);
  EXPECT_EQ(node(2)->quota(), 1232u) << "topped up, but below the min chunk size";
  EXPECT_TRUE(m_list->is_inactive(node(2)));

  m_list->update_quota(34000);
  EXPECT_EQ(m_woken, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(node(2)->quota(), 16384u);
  // C needed 16384 - 1232 = 15152 bytes to fill its slice. A and B are active and get no new
  // slice, so the rest of the 34000 is still in the pool.
  EXPECT_EQ(m_list->node_quota(node(2)), 16384u + 34000u - 15152u);
}

TEST_F(ThrottleListTest, UsedBytesComeFromTheNodeThenTheUnallocatedQuota) {
  enable_with(30000);
  m_list->insert(node(0));
  // The node holds 16384 bytes and the pool the other 13616.
  EXPECT_EQ(m_list->node_quota(node(0)), 30000u);

  m_list->node_used(node(0), 20000);
  EXPECT_EQ(node(0)->quota(), 0u);
  EXPECT_EQ(m_list->node_quota(node(0)), 10000u) << "16384 from the node, 3616 unallocated";
  EXPECT_EQ(node(0)->rate()->total(), 20000u);

  m_list->node_used_unthrottled(32000);
  EXPECT_EQ(m_list->node_quota(node(0)), 8000u) << "30000 unthrottled quota, then 2000 unallocated";
  m_list->node_used_unthrottled(20000);
  EXPECT_EQ(m_list->node_quota(node(0)), 0u) << "the unallocated quota does not go below 0";
  // The rate counts the full 20000 + 32000 + 20000 bytes, including those that found no quota
  // left.
  EXPECT_EQ(m_list->rate_added()->total(), 72000u);
}

TEST_F(ThrottleListTest, UpdateQuotaKeepsAtMostOneTick) {
  m_list->enable();
  struct Case {
    uint32_t quota;
    uint32_t consumed;
  };
  // Each tick the last tick's quota joins the unallocated quota; what
  // exceeds this tick's quota is handed back, never more than all of it.
  const Case cases[] = {{10000, 10000}, {6000, 2000}, {20000, 20000}, {4000, 0}, {8000, 8000}};
  // The second tick shows the rule: 10000 bytes join the pool, 6000 may stay, and the 4000 handed
  // back reduce the 6000 taken to 2000. In the fourth, 28000 are too many, but no more than the
  // tick's own 4000 can be handed back, so it takes 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota);
    EXPECT_EQ(m_list->update_quota(c.quota), c.consumed);
  }
  m_list->insert(node(0));
  EXPECT_EQ(node(0)->quota(), 8000u) << "4000 kept of 32000, and the last tick's 4000";
}

TEST_F(ThrottleListTest, DisableWakesWaitingNodesAndDropsQuota) {
  enable_with(20000);
  m_list->insert(node(0));
  m_list->insert(node(1));
  m_list->node_deactivate(node(0));
  m_list->node_deactivate(node(1));

  // Disabling wakes the waiting nodes in the order they began to wait, and takes away the slices
  // of 16384 and 3616 bytes they held.
  m_list->disable();
  EXPECT_EQ(m_woken, (std::vector<std::string>{"A", "B"}));
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(m_list->is_active(node(i)));
    EXPECT_EQ(node(i)->quota(), 0u);
    EXPECT_EQ(m_list->node_quota(node(i)), unlimited);
  }

  m_list->enable();
  m_list->update_quota(1000);
  EXPECT_EQ(m_list->node_quota(node(0)), 0u) << "nothing was kept";
}

TEST_F(ThrottleListTest, MisuseThrowsInternalError) {
  ThrottleList other;
  m_list->enable();
  m_list->insert(node(0));
  m_list->node_deactivate(node(0));

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The calls run later, in the loop, and share one setup: node 0 waits in m_list, node 1 is in no
  // list, and the other list is empty and disabled.
  const Case cases[] = {
    {[&] { m_list->node_quota(node(0)); }, "ThrottleList::node_quota(...) called on an inactive node."},
    {[&] { m_list->node_quota(node(1)); }, "ThrottleList::node_quota(...) could not find node."},
    {[&] { m_list->node_deactivate(node(0)); }, "ThrottleList::node_deactivate(...) called on an inactive node."},
    {[&] { m_list->node_deactivate(node(1)); }, "ThrottleList::node_deactivate(...) could not find node."},
    {[&] { other.insert(node(0)); }, "ThrottleList::insert(...) called on a node in another list."},
    {[&] { other.update_quota(1000); }, "ThrottleList::update_quota(...) called but the object is not enabled."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>(c.call), c.message);

  // A disabled list cannot be enabled with all its nodes waiting.
  other.insert(node(1));
  other.node_deactivate(node(1));
  EXPECT_EQ(error_text<internal_error>([&] { other.enable(); }), "ThrottleList::enable() m_splitActive is invalid.");
  // TearDown erases nodes from m_list only, so this node has to leave the local list before that
  // list is destroyed.
  other.erase(node(1));
}

}  // namespace
