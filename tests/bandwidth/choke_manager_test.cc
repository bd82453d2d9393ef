// Which connections a download's choke manager unchokes: admission of a
// newly interested peer, the weighted categories, the rotation of a cycle,
// a change of the maximum and snubbing, against fake connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bandwidth/choke_support.h"
#include "support/error_text.h"
#include "vandrel/library.h"

using namespace vandrel;
using choke_test::FakeConnection;

namespace {

constexpr uint32_t unlimited = ChokeManager::unlimited;
const ulex::timer start_time = ulex::timer::from_seconds(1000000);

// An upload manager as a download sets it up, its counts reported to the
// fixture in place of the resource manager.
class ChokeManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    cachedTime = start_time;
    make_manager(0);
  }

  void TearDown() override {
    // The connections that are still in a list go.
    for (ChokeManager::container_type* list : {m_manager->unchoked(), m_manager->queued()})
      while (!list->empty())
        m_manager->disconnected(list->back().first, list->back().first->upload_choke());
    EXPECT_EQ(m_manager->size_total(), 0u);
    EXPECT_EQ(m_reported, 0);
  }

  void make_manager(int flags) {
    m_manager.reset(new ChokeManager(flags));
    m_manager->slot_connection() = &FakeConnection::receive_choke;
    m_manager->slot_choke_weight() = &calculate_upload_choke;
    m_manager->slot_unchoke_weight() = &calculate_upload_unchoke;
    m_manager->set_choke_weight(weights_upload_choke);
    m_manager->set_unchoke_weight(weights_upload_unchoke);
    m_manager->slot_unchoke() = [this](int delta) { m_reported += delta; };
    m_manager->slot_can_unchoke() = [this] { return m_canUnchoke; };
  }

  FakeConnection* add(uint32_t rate = 0) {
    m_connections.emplace_back(new FakeConnection);
    m_connections.back()->set_down_rate(rate);
    return m_connections.back().get();
  }

  // n connections that become interested, unchoked at once.
  std::vector<FakeConnection*> add_unchoked(uint32_t n, uint32_t first_rate = 1000) {
    std::vector<FakeConnection*> out;
    for (uint32_t i = 0; i != n; ++i) {
      out.push_back(add(first_rate + 100 * i));
      m_manager->set_queued(out.back(), out.back()->upload_choke());
    }
    return out;
  }

  // n connections that become interested while no slot is free.
  std::vector<FakeConnection*> add_queued(uint32_t n, uint32_t first_rate = 1000) {
    uint32_t can = m_canUnchoke;
    m_canUnchoke = 0;
    std::vector<FakeConnection*> out;
    for (uint32_t i = 0; i != n; ++i) {
      out.push_back(add(first_rate + 100 * i));
      m_manager->set_queued(out.back(), out.back()->upload_choke());
    }
    m_canUnchoke = can;
    return out;
  }

  static uint32_t count_unchoked(const std::vector<FakeConnection*>& list) {
    return uint32_t(std::count_if(list.begin(), list.end(), [](FakeConnection* c) { return !c->is_up_choked(); }));
  }

  std::vector<std::unique_ptr<FakeConnection>> m_connections;
  std::unique_ptr<ChokeManager> m_manager;
  int m_reported = 0;  // the sum of the unchoke slot's deltas
  uint32_t m_canUnchoke = unlimited;
};

// allocate_slots shares max among the categories of a range by weight:
// pass after pass within each category's size, the rest at random.
struct AllocateCase {
  const char* name;
  std::array<uint32_t, 4> weights;
  std::array<uint32_t, 4> sizes;  // connections per category
  uint32_t max;
  std::array<uint32_t, 4> slots;  // expected: exactly, or at least
  bool exact;
};

class AllocateSlotsTest : public ::testing::TestWithParam<AllocateCase> {};

TEST_P(AllocateSlotsTest, SharesSlotsByWeight) {
  const AllocateCase& c = GetParam();
  FakeConnection dummy;
  ChokeManager::container_type range;
  // Weights spread within each category, in shuffled order.
  for (uint32_t cat = 0; cat != 4; ++cat)
    for (uint32_t i = 0; i != c.sizes[cat]; ++i)
      range.emplace_back(&dummy, (cat << 30) + i * 7);
  std::mt19937 shuffle(7);
  std::shuffle(range.begin(), range.end(), shuffle);

  for (int seed = 1; seed != 20; ++seed) {
    ::srandom(seed);
    ChokeManager::target_type target[5];
    ChokeManager::allocate_slots(range.begin(), range.end(), c.max, c.weights.data(), target);

    ASSERT_TRUE(std::is_sorted(range.begin(), range.end(), [](auto& a, auto& b) { return a.second < b.second; }));
    uint32_t total = 0, possible = 0;
    for (uint32_t cat = 0; cat != 4; ++cat) {
      EXPECT_EQ(std::distance(target[cat].second, target[cat + 1].second), c.sizes[cat]);
      EXPECT_LE(target[cat + 1].first, c.sizes[cat]);
      if (c.exact)
        EXPECT_EQ(target[cat + 1].first, c.slots[cat]) << "category " << cat;
      else
        EXPECT_GE(target[cat + 1].first, c.slots[cat]) << "category " << cat;
      total += target[cat + 1].first;
      possible += c.weights[cat] != 0 ? c.sizes[cat] : 0;
    }
    EXPECT_EQ(total, std::min(c.max, possible));
  }
}

INSTANTIATE_TEST_SUITE_P(ChokeManager, AllocateSlotsTest,
                         ::testing::Values(
                           // 1, 3, 9 of 13, the fast category full: then 1 and 2 more, then 1.
                           AllocateCase{"UploadWeights13", {1, 3, 9, 0}, {5, 5, 5, 0}, 13, {3, 5, 5, 0}, true},
                           AllocateCase{"ZeroWeightGetsNothing", {1, 3, 9, 0}, {2, 2, 2, 2}, 100, {2, 2, 2, 0}, true},
                           AllocateCase{"NoSlots", {1, 3, 9, 0}, {5, 5, 5, 0}, 0, {0, 0, 0, 0}, true},
                           AllocateCase{"OnlyZeroWeights", {0, 0, 0, 0}, {3, 3, 3, 3}, 5, {0, 0, 0, 0}, true},
                           AllocateCase{
                             "EmptyCategoriesLeaveTheirShare", {1, 3, 9, 0}, {4, 0, 0, 0}, 3, {3, 0, 0, 0}, true},
                           // One each, then the two left go round from a random category.
                           AllocateCase{"RemainderAtRandom", {1, 1, 1, 1}, {3, 3, 3, 3}, 6, {1, 1, 1, 1}, false},
                           AllocateCase{"RemainderBelowTotal", {1, 3, 9, 0}, {5, 5, 5, 0}, 4, {0, 0, 0, 0}, false}),
                         [](const ::testing::TestParamInfo<AllocateCase>& p) { return std::string(p.param.name); });

// The upload weights over 13 slots: all 5 fast senders that hold one of
// our download slots, the 5 peers we take nothing from, and the 3 fastest
// of the 5 slow senders.
TEST_F(ChokeManagerTest, UnchokeRangePrefersPeersThatSendToUs) {
  std::vector<FakeConnection*> slow = add_queued(5, 100);
  std::vector<FakeConnection*> idle = add_queued(5, 0);
  std::vector<FakeConnection*> fast = add_queued(5, 10000);
  for (FakeConnection* c : slow)
    c->download_choke()->set_unchoked(true);
  for (FakeConnection* c : fast)
    c->download_choke()->set_unchoked(true);

  EXPECT_EQ(m_manager->unchoke_range(m_manager->queued()->begin(), m_manager->queued()->end(), 13), 13u);
  m_reported += 13;

  EXPECT_EQ(count_unchoked(fast), 5u);
  EXPECT_EQ(count_unchoked(idle), 5u);
  EXPECT_EQ(count_unchoked(slow), 3u);
  EXPECT_TRUE(slow[0]->is_up_choked());
  EXPECT_TRUE(slow[1]->is_up_choked());
  EXPECT_EQ(m_manager->size_unchoked(), 13u);
  EXPECT_EQ(m_manager->size_queued(), 2u);
}

// A newly interested connection takes a slot at once only when the
// manager and the global slots have room and it was not choked or
// unchoked within the last 10 seconds.
struct AdmissionCase {
  const char* name;
  int64_t last_choke_ago;  // seconds; -1: never
  uint32_t max_unchoked;
  uint32_t can_unchoke;
  int flags;
  bool snubbed;
  bool unchoked;  // expected
};

class AdmissionTest : public ChokeManagerTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, SetQueued) {
  const AdmissionCase& c = GetParam();
  make_manager(c.flags);
  m_manager->set_max_unchoked(c.max_unchoked);
  m_canUnchoke = c.can_unchoke;
  FakeConnection* pc = add();
  ChokeManagerNode* node = pc->upload_choke();
  if (c.last_choke_ago >= 0)
    node->set_time_last_choke(cachedTime - ulex::timer::from_seconds(c.last_choke_ago));
  if (c.snubbed)
    m_manager->set_snubbed(pc, node);

  m_manager->set_queued(pc, node);
  m_manager->set_queued(pc, node);

  EXPECT_TRUE(node->queued());
  EXPECT_EQ(node->unchoked(), c.unchoked);
  EXPECT_EQ(pc->m_unchokes, c.unchoked ? 1u : 0u);
  EXPECT_EQ(m_reported, c.unchoked ? 1 : 0);
  EXPECT_EQ(m_manager->size_unchoked(), c.unchoked ? 1u : 0u);
  EXPECT_EQ(m_manager->size_queued(), c.unchoked || c.snubbed ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(ChokeManager, AdmissionTest,
                         ::testing::Values(AdmissionCase{"Never", -1, unlimited, unlimited, 0, false, true},
                                           AdmissionCase{"Choked5sAgo", 5, unlimited, unlimited, 0, false, false},
                                           AdmissionCase{"Choked10sAgo", 10, unlimited, unlimited, 0, false, false},
                                           AdmissionCase{"Choked11sAgo", 11, unlimited, unlimited, 0, false, true},
                                           AdmissionCase{"NoRoomInDownload", -1, 0, unlimited, 0, false, false},
                                           AdmissionCase{"NoGlobalSlot", -1, unlimited, 0, 0, false, false},
                                           AdmissionCase{"UnchokeOnQueue", -1, unlimited, 0,
                                                         ChokeManager::flag_unchoke_on_queue, false, true},
                                           AdmissionCase{"Snubbed", -1, unlimited, unlimited, 0, true, false}),
                         [](const ::testing::TestParamInfo<AdmissionCase>& p) { return std::string(p.param.name); });

// Losing interest, snubbing and disconnecting take a connection out of
// the lists; only the first two choke it.
TEST_F(ChokeManagerTest, LeavingTheLists) {
  FakeConnection* unchoked = add_unchoked(1)[0];
  FakeConnection* queued = add_queued(1)[0];
  ASSERT_EQ(m_reported, 1);

  m_manager->set_not_queued(unchoked, unchoked->upload_choke());
  m_manager->set_not_queued(queued, queued->upload_choke());
  m_manager->set_not_queued(queued, queued->upload_choke());
  EXPECT_EQ(unchoked->m_chokes, 1u);
  EXPECT_EQ(queued->m_chokes, 0u);
  EXPECT_FALSE(unchoked->upload_choke()->queued());
  EXPECT_EQ(m_manager->size_total(), 0u);
  EXPECT_EQ(m_reported, 0);

  // Snubbed while unchoked: choked, out of both lists, interest forgotten;
  // interested again while snubbed: still out, until no longer snubbed.
  cachedTime = cachedTime + ulex::timer::from_seconds(11);
  FakeConnection* snubbed = add_unchoked(1)[0];
  m_manager->set_snubbed(snubbed, snubbed->upload_choke());
  m_manager->set_snubbed(snubbed, snubbed->upload_choke());
  EXPECT_EQ(snubbed->m_chokes, 1u);
  EXPECT_FALSE(snubbed->upload_choke()->queued());
  EXPECT_EQ(m_manager->size_total(), 0u);
  EXPECT_EQ(m_reported, 0);

  m_manager->set_queued(snubbed, snubbed->upload_choke());
  EXPECT_EQ(m_manager->size_total(), 0u);
  cachedTime = cachedTime + ulex::timer::from_seconds(11);
  m_manager->set_not_snubbed(snubbed, snubbed->upload_choke());
  EXPECT_FALSE(snubbed->is_up_choked());
  EXPECT_EQ(m_manager->size_unchoked(), 1u);
  EXPECT_EQ(m_reported, 1);

  // Going away: no choke call, the count follows.
  m_manager->disconnected(snubbed, snubbed->upload_choke());
  EXPECT_EQ(snubbed->m_chokes, 1u);
  EXPECT_EQ(m_manager->size_total(), 0u);
  EXPECT_EQ(m_reported, 0);
}

// A connection that gave its slot up takes one again as soon as it asks;
// one that the manager choked waits 10 seconds.
TEST_F(ChokeManagerTest, OnlyAChokeOfTheManagerStartsTheWait) {
  FakeConnection* gave_up = add_unchoked(1)[0];
  FakeConnection* snubbed = add_unchoked(1)[0];
  cachedTime = cachedTime + ulex::timer::from_seconds(1);
  m_manager->set_not_queued(gave_up, gave_up->upload_choke());
  m_manager->set_snubbed(snubbed, snubbed->upload_choke());
  m_manager->set_not_snubbed(snubbed, snubbed->upload_choke());
  m_manager->set_queued(snubbed, snubbed->upload_choke());

  cachedTime = cachedTime + ulex::timer::from_seconds(1);
  m_manager->set_queued(gave_up, gave_up->upload_choke());
  EXPECT_EQ(gave_up->m_unchokes, 2u);
  EXPECT_EQ(snubbed->m_unchokes, 1u);
  EXPECT_EQ(m_manager->size_unchoked(), 1u);
  EXPECT_EQ(m_manager->size_queued(), 1u);
}

// A cycle unchokes max(free slots, min(quota, rotation)) queued
// connections, the rotation being a tenth of the unchoked from 31 on and
// an eighth below, and chokes the slowest back down to the quota.
struct CycleCase {
  const char* name;
  uint32_t unchoked;
  uint32_t queued;
  uint32_t quota;
  uint32_t max_unchoked;
  uint32_t newly_unchoked;  // expected, of the queued
  uint32_t choked;          // expected, of the unchoked
};

class CycleTest : public ChokeManagerTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleTest, RotatesSlots) {
  const CycleCase& c = GetParam();
  std::vector<FakeConnection*> unchoked = add_unchoked(c.unchoked);
  std::vector<FakeConnection*> queued = add_queued(c.queued, 100000);
  m_manager->set_max_unchoked(c.max_unchoked);
  cachedTime = cachedTime + ulex::timer::from_seconds(1);

  const int change = m_manager->cycle(c.quota);
  m_reported += change;

  EXPECT_EQ(count_unchoked(queued), c.newly_unchoked);
  EXPECT_EQ(c.unchoked - count_unchoked(unchoked), c.choked);
  EXPECT_EQ(change, int(c.newly_unchoked) - int(c.choked));
  EXPECT_EQ(m_manager->size_unchoked(), c.unchoked + c.newly_unchoked - c.choked);
  EXPECT_EQ(m_manager->size_queued(), c.queued - c.newly_unchoked + c.choked);
  // Those choked are the slowest senders.
  for (uint32_t i = 0; i != c.choked; ++i)
    EXPECT_TRUE(unchoked[i]->is_up_choked()) << i;
  for (FakeConnection* pc : unchoked)
    EXPECT_EQ(pc->upload_choke()->queued(), true);
}

INSTANTIATE_TEST_SUITE_P(ChokeManager, CycleTest,
                         ::testing::Values(CycleCase{"FortyAtQuota", 40, 10, 40, unlimited, 4, 4},
                                           CycleCase{"EightAtMaximum", 8, 3, unlimited, 8, 1, 1},
                                           CycleCase{"FreeSlotsTakeAll", 5, 5, unlimited, unlimited, 5, 0},
                                           CycleCase{"QuotaLowered", 10, 0, 6, unlimited, 0, 4},
                                           CycleCase{"QuotaZero", 3, 2, 0, unlimited, 0, 3}),
                         [](const ::testing::TestParamInfo<CycleCase>& p) { return std::string(p.param.name); });

// A seed's slots: over cycles more than ten seconds apart, the peer it
// serves keeps its slot while the other goes round the peers that wait.
TEST_F(ChokeManagerTest, ServedPeerKeepsItsSlotAndIdleSlotsRotate) {
  ::srandom(1);
  m_manager->slot_idle() = &upload_idle;
  m_manager->set_max_unchoked(2);
  std::vector<FakeConnection*> unchoked = add_unchoked(2, 0);
  std::vector<FakeConnection*> queued = add_queued(6, 0);
  FakeConnection* served = unchoked[0];

  for (int i = 0; i != 10; ++i) {
    cachedTime = cachedTime + ulex::timer::from_seconds(11);
    served->set_up_rate(100000);
    m_reported += m_manager->cycle(2);
    EXPECT_FALSE(served->is_up_choked()) << "cycle " << i;
    EXPECT_EQ(m_manager->size_unchoked(), 2u);
  }
  EXPECT_GE(unchoked[1]->m_chokes, 1u);
  EXPECT_GE(count_unchoked(queued), 1u);
}

// A connection that drops its slot on being choked is not queued again,
// and the next slowest is choked in its place.
TEST_F(ChokeManagerTest, ChokeRangeReplacesConnectionsThatLeave) {
  std::vector<FakeConnection*> unchoked = add_unchoked(4);
  unchoked[0]->m_dropOnChoke = true;

  EXPECT_EQ(m_manager->choke_range(m_manager->unchoked()->begin(), m_manager->unchoked()->end(), 1), 2u);
  m_reported -= 2;

  EXPECT_TRUE(unchoked[0]->is_up_choked());
  EXPECT_TRUE(unchoked[1]->is_up_choked());
  EXPECT_FALSE(unchoked[2]->is_up_choked());
  EXPECT_EQ(m_manager->size_unchoked(), 2u);
  ASSERT_EQ(m_manager->size_queued(), 1u);
  EXPECT_EQ(m_manager->queued()->front().first, unchoked[1]);
}

// A lower maximum chokes the slowest senders at once; an unlimited one
// unchokes queued connections up to the free global slots.
TEST_F(ChokeManagerTest, BalanceFollowsTheMaximum) {
  std::vector<FakeConnection*> unchoked = add_unchoked(5);
  std::vector<FakeConnection*> queued = add_queued(2);

  m_manager->set_max_unchoked(3);
  m_manager->balance();
  EXPECT_TRUE(unchoked[0]->is_up_choked());
  EXPECT_TRUE(unchoked[1]->is_up_choked());
  EXPECT_EQ(count_unchoked(unchoked), 3u);
  EXPECT_EQ(m_reported, 3);
  EXPECT_EQ(m_manager->size_queued(), 4u);

  m_canUnchoke = 1;
  m_manager->set_max_unchoked(unlimited);
  m_manager->balance();
  EXPECT_EQ(m_manager->size_unchoked(), 4u);
  EXPECT_EQ(m_reported, 4);

  m_manager->balance();
  EXPECT_EQ(m_reported, 5);
}

// The broken invariants, each an internal_error with its text.
TEST_F(ChokeManagerTest, InternalErrors) {
  FakeConnection* pc = add();
  ChokeManagerNode* node = pc->upload_choke();

  node->set_unchoked(true);
  EXPECT_EQ(error_text<internal_error>([&] { m_manager->disconnected(pc, node); }),
            "choke_manager_remove(...) itr == m_unchoked.end().");
  node->set_snubbed(true);
  node->set_queued(true);
  EXPECT_EQ(error_text<internal_error>([&] { m_manager->set_not_snubbed(pc, node); }),
            "ChokeManager::set_not_snubbed(...) base->unchoked().");
  node->set_unchoked(false);
  node->set_queued(false);
  node->set_snubbed(false);

  for (bool unchoked : {true, false}) {
    ChokeManager* manager = new ChokeManager;
    manager->slot_connection() = &FakeConnection::receive_choke;
    manager->slot_can_unchoke() = [unchoked] { return unchoked ? unlimited : 0; };
    FakeConnection other;
    manager->set_queued(&other, other.upload_choke());
    EXPECT_EQ(error_text<internal_error>([&] { delete manager; }),
              unchoked ? "ChokeManager::~ChokeManager() called but m_currentlyUnchoked != 0."
                       : "ChokeManager::~ChokeManager() called but m_currentlyQueued != 0.");
  }

  // The connection's own callbacks refuse a change to the same state.
  PeerConnectionBase connection;
  EXPECT_EQ(error_text<internal_error>([&] { connection.receive_upload_choke(true); }),
            "PeerConnectionBase::receive_upload_choke(...) already set to the same state.");
  EXPECT_EQ(error_text<internal_error>([&] { connection.receive_download_choke(true); }),
            "PeerConnectionBase::receive_download_choke(...) already set to the same state.");
}

// The weight tables a download copies, as the library exports them.
TEST(ChokeWeights, Defaults) {
  EXPECT_EQ(std::vector<uint32_t>(weights_upload_choke, weights_upload_choke + 4), std::vector<uint32_t>({1, 1, 1, 1}));
  EXPECT_EQ(std::vector<uint32_t>(weights_upload_unchoke, weights_upload_unchoke + 4),
            std::vector<uint32_t>({1, 3, 9, 0}));
  EXPECT_EQ(std::vector<uint32_t>(weights_download_choke, weights_download_choke + 4),
            std::vector<uint32_t>({1, 1, 1, 1}));
  EXPECT_EQ(std::vector<uint32_t>(weights_download_unchoke, weights_download_unchoke + 4),
            std::vector<uint32_t>({1, 1, 1, 1}));
}

}  // namespace
