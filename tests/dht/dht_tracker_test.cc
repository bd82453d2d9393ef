/*
 * Drives a DhtTracker through its public calls, with the global clock set by hand so that the age
 * of an entry is exact. Peers go in through add_peer with a network-order address and come out as
 * 6-byte strings, which are decoded back into host-order pairs for comparison. The order of
 * entries matters throughout: a replaced entry keeps its slot, and removal keeps the rest in
 * sequence. The clock is shared by the whole program and keeps its last value, so a test that
 * looks at times sets it before adding.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "dht/dht_tracker.h"
#include "vandrel/object.h"

using namespace vandrel;

namespace {

// Must run before the add_peer whose time it is to give, since the tracker records the clock at
// that moment.
void
set_now(uint32_t seconds) {
  cachedTime = ulex::timer::from_seconds(seconds);
}

// 10.0.x.y for i = x * 256 + y, in network byte order as the server gives it.
uint32_t
address(uint32_t i) {
  return htonl(0x0a000000 + i);
}

struct Entry {
  uint32_t address;  // host order
  uint16_t port;
  bool operator==(const Entry& e) const { return address == e.address && port == e.port; }
};

// Decodes what the tracker hands out, in its own order. With the default max_count no window is
// cut, so index i of the result is slot i of the tracker, which the replacement tests depend on.
std::vector<Entry>
entries(const DhtTracker& tracker, unsigned int max_count = DhtTracker::max_size) {
  std::vector<Entry> result;
  for (const std::string& s : tracker.get_peer_strings(max_count)) {
    EXPECT_EQ(s.size(), 6u);
    const SocketAddressCompact sa = SocketAddressCompact::from_bytes(s.data());
    result.push_back(Entry{sa.address(), sa.port()});
  }
  return result;
}

}  // namespace

TEST(DhtTracker, StoresTheCompactWireForm) {
  set_now(1000);
  DhtTracker tracker;
  EXPECT_TRUE(tracker.add_peer(htonl(0x0a000001), 6881));

  const Object peers = tracker.get_peers();
  ASSERT_EQ(peers.as_list().size(), 1u);
  EXPECT_EQ(peers.as_list().front().as_string(), std::string("\x0a\x00\x00\x01\x1a\xe1", 6));
  EXPECT_EQ(tracker.oldest_seen(), 1000u);
}

// Only the announced port counts, its low 16 bits; what can never be a peer
// is not stored.
TEST(DhtTracker, IgnoresWhatIsNoPeer) {
  struct Case {
    const char* name;
    uint32_t address;  // host order
    int port;
    bool stored;
  };
  // The port is cut to 16 bits before it is tested for 0: 65536 becomes 0 and is refused, while
  // 65536 + 6881 = 72417 becomes 6881 and is stored.
  const Case cases[] = {
    {"ordinary", 0x0a000001, 6881, true},     {"port 0", 0x0a000001, 0, false},
    {"port 65536", 0x0a000001, 65536, false}, {"port 65536 + 6881", 0x0a000001, 65536 + 6881, true},
    {"any address", 0, 6881, false},          {"broadcast", 0xffffffff, 6881, false},
    {"multicast", 0xe0000001, 6881, false},   {"just below multicast", 0xdfffffff, 6881, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhtTracker tracker;
    EXPECT_EQ(tracker.add_peer(htonl(c.address), c.port), c.stored);
    EXPECT_EQ(tracker.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(entries(tracker), (std::vector<Entry>{{c.address, uint16_t(c.port)}}));
    }
  }
}

// One entry per address: a repeated one takes the new port and time; when
// full, a new address replaces the oldest entry (the first of equal ones).
TEST(DhtTracker, RefreshesAndReplacesTheOldest) {
  DhtTracker tracker;
  set_now(5000);
  tracker.add_peer(address(0), 1);
  tracker.add_peer(address(1), 1);  // as old as the first
  for (uint32_t i = 2; i < DhtTracker::max_size; ++i) {
    set_now(5000 + i);
    ASSERT_TRUE(tracker.add_peer(address(i), 1));
  }
  ASSERT_EQ(tracker.size(), DhtTracker::max_size);

  set_now(6000);
  // A false return does not mean the peer was refused: here the entry got a new port and time. In
  // these tests true comes back only when the tracker grows.
  EXPECT_FALSE(tracker.add_peer(address(0), 2)) << "refreshed, not added";
  EXPECT_EQ(tracker.size(), DhtTracker::max_size);
  EXPECT_EQ(entries(tracker)[0], (Entry{0x0a000000, 2}));
  EXPECT_EQ(tracker.oldest_seen(), 5000u);

  // Address 0 now has time 6000, so address 1 with 5000 is the only oldest entry and gives up slot
  // 1. The next oldest is then address 2, added at 5002.
  EXPECT_FALSE(tracker.add_peer(address(500), 3)) << "the 129th address replaces";
  EXPECT_EQ(tracker.size(), DhtTracker::max_size);
  std::vector<Entry> now = entries(tracker);
  EXPECT_EQ(now[0], (Entry{0x0a000000, 2}));
  EXPECT_EQ(now[1], (Entry{0x0a0001f4, 3})) << "in the oldest's place";
  EXPECT_EQ(tracker.oldest_seen(), 5002u);

  // The next oldest goes next, and so on.
  EXPECT_FALSE(tracker.add_peer(address(501), 3));
  EXPECT_EQ(entries(tracker)[2], (Entry{0x0a0001f5, 3}));
  EXPECT_EQ(tracker.oldest_seen(), 5003u);
}

TEST(DhtTracker, WindowsOfPeers) {
  set_now(1000);
  DhtTracker tracker;
  for (uint32_t i = 1; i <= 100; ++i)
    tracker.add_peer(address(i), 6881);

  std::set<uint32_t> starts;
  for (int draw = 0; draw < 200; ++draw) {
    const std::vector<Entry> window = entries(tracker, 32);
    ASSERT_EQ(window.size(), 32u);
    for (size_t i = 1; i < window.size(); ++i)
      ASSERT_EQ(window[i].address, window[0].address + i) << "consecutive entries";
    starts.insert(window[0].address - 0x0a000001);
  }
  // 100 peers in windows of 32 need four windows, spread evenly over the last possible start 100 -
  // 32 = 68: 68 * k / 3 for k = 0 to 3 gives 0, 22, 45 and 68. The 200 draws are there so that
  // each start turns up.
  EXPECT_EQ(starts, (std::set<uint32_t>{0, 22, 45, 68}));

  EXPECT_EQ(entries(tracker, 100).size(), 100u) << "all when there are no more";
  EXPECT_EQ(entries(tracker, 500).size(), 100u);
  EXPECT_TRUE(entries(tracker, 0).empty());
  EXPECT_EQ(tracker.get_peers(32).as_list().size(), 32u);
  EXPECT_TRUE(DhtTracker().get_peers().as_list().empty());
}

TEST(DhtTracker, PruneKeepsExactlyMaxAge) {
  DhtTracker tracker;
  const uint32_t now = 100000;
  // Against a limit of 1800, peers 1, 3 and 5 are too old. Peer 2 is exactly 1800 old and stays.
  const uint32_t seen[] = {now - 1801, now - 1800, now - 5000, now, now - 1801, now - 1};
  for (uint32_t i = 0; i < 6; ++i) {
    set_now(seen[i]);
    tracker.add_peer(address(i + 1), 6881);
  }

  set_now(now);
  EXPECT_EQ(tracker.prune(1800), 3u);
  std::vector<uint32_t> left;
  for (const Entry& e : entries(tracker))
    left.push_back(e.address - 0x0a000000);
  EXPECT_EQ(left, (std::vector<uint32_t>{2, 4, 6})) << "in their order";
  EXPECT_EQ(tracker.oldest_seen(), now - 1800);

  EXPECT_EQ(tracker.prune(1800), 0u);
  // 10 - 1800 would wrap around in unsigned arithmetic to a huge cutoff, and every entry would
  // look too old.
  set_now(10);
  EXPECT_EQ(tracker.prune(1800), 0u) << "an age beyond the clock removes nothing";
  EXPECT_EQ(tracker.size(), 3u);
}

TEST(DhtTracker, RemoveOldest) {
  DhtTracker tracker;
  tracker.remove_oldest();
  EXPECT_EQ(tracker.oldest_seen(), 0u);

  const uint32_t seen[] = {300, 200, 200, 400};
  for (uint32_t i = 0; i < 4; ++i) {
    set_now(seen[i]);
    tracker.add_peer(address(i + 1), 6881);
  }

  // Peers 2 and 3 tie at 200, and peer 2 goes because it comes first. Peer 3 still holds 200, so
  // the oldest time does not change.
  tracker.remove_oldest();
  std::vector<uint32_t> left;
  for (const Entry& e : entries(tracker))
    left.push_back(e.address - 0x0a000000);
  EXPECT_EQ(left, (std::vector<uint32_t>{1, 3, 4})) << "the first of equal ones";
  EXPECT_EQ(tracker.oldest_seen(), 200u);

  tracker.remove_oldest();
  tracker.remove_oldest();
  tracker.remove_oldest();
  EXPECT_TRUE(tracker.empty());
}
