// The DHT routing table without a running server: buckets splitting and
// replacing nodes, node health over time, what is answered to find_node,
// tokens, the capped peer store, the bootstrap contacts and their lookups.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <sigc++/functors/mem_fun.h>
#include <string>
#include <vector>

#include "core/globals.h"
#include "dht/dht_bucket.h"
#include "dht/dht_router.h"
#include "dht/dht_tracker.h"
#include "support/dht_ids.h"
#include "support/error_text.h"
#include "support/library.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"

using namespace vandrel;

namespace {

// Time zero of the tests. They move cachedTime to this plus an offset, so ages such as 899 or
// 14400 seconds come out exact.
constexpr uint32_t start_time = 1000000;

HashString
next_id(HashString id) {
  for (int i = HashString::size_data - 1; i >= 0 && ++reinterpret_cast<unsigned char&>(id.data()[i]) == 0; --i) {
  }
  return id;
}

// The host is a plain number, 0x0a000001 for 10.0.0.1. Tests that call store_peer directly need
// htonl instead, as it takes the address in network order.
ulex::socket_address
address(uint32_t host, uint16_t port = 6881) {
  return ulex::socket_address::make_inet(host, port);
}

// The id lies in the lower half of the id space, so the first split leaves our own bucket at
// 00..7f and the far one at 80..ff.
const HashString own_id = id_of({0x01});

// The routing table's invariants: buckets cover the id space in order
// without gaps, each node sits in the one bucket of its id, at most 8 to a
// bucket, and child links lead to the own bucket, which holds our id.
void
expect_consistent(const DhtRouter& router) {
  HashString begin;
  size_t placed = 0;

  for (const auto& entry : router.routing_table()) {
    const DhtBucket* bucket = entry.second;
    EXPECT_EQ(hash_string_to_hex(begin), hash_string_to_hex(bucket->id_range_begin()));
    EXPECT_EQ(entry.first, bucket->id_range_end());
    EXPECT_LE(bucket->size(), DhtBucket::num_nodes);
    // Each bucket must begin one past the end of the one before, which rules out gaps and overlaps
    // alike. After the last bucket this wraps to zero, as checked below the loop.
    begin = next_id(bucket->id_range_end());
    placed += bucket->size();

    for (const DhtNode* node : *bucket) {
      EXPECT_EQ(bucket, node->bucket());
      EXPECT_TRUE(bucket->is_in_range(node->id()));
    }

    // Following the child links from whichever bucket must end at the router's own, so the chain
    // can neither break off nor branch elsewhere.
    const DhtBucket* nearest = bucket;
    while (nearest->child() != nullptr)
      nearest = nearest->child();
    EXPECT_EQ(router.bucket(), nearest);
  }

  EXPECT_EQ(hash_string_to_hex(HashString()), hash_string_to_hex(begin));  // wrapped past ff..ff
  // Together with the range checks this shows that no node is in the map without a bucket, or in a
  // bucket without being in the map.
  EXPECT_EQ(router.nodes().size(), placed);
  EXPECT_TRUE(router.bucket()->is_in_range(router.id()));
}

class DhtRouterTest : public LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The clock is set before the router is made, so it starts out at the same time in each test.
    cachedTime = ulex::timer::from_seconds(start_time);
    m_router = make_router(Object::create_map());
  }

  void TearDown() override {
    // The router goes first, while what LibraryTest has set up is still there.
    m_router.reset();
    LibraryTest::TearDown();
  }

  // Routers made here share one id and bind to the loopback address. The caller's cache supplies
  // the rest, such as the saved nodes in OneNodePerAddress.
  static std::unique_ptr<DhtRouter> make_router(Object cache) {
    cache.insert_key("self_id", own_id.str());
    const ulex::socket_address bind = address(0x7f000001, 0);
    return std::unique_ptr<DhtRouter>(new DhtRouter(cache, bind.c_sockaddr()));
  }

  // Returns the node, or null if the router did not keep it.
  DhtNode* reply(const HashString& id, uint32_t host) { return m_router->node_replied(id, address(host).c_sockaddr()); }
  // Returns the result of the last call, so null means the node is unknown or that this time-out
  // removed it. With times at 0 nothing is called and the result is null too.
  DhtNode* time_out(const HashString& id, uint32_t host, int times = 1) {
    DhtNode* node = nullptr;
    for (int i = 0; i != times; ++i)
      node = m_router->node_inactive(id, address(host).c_sockaddr());
    return node;
  }

  // Eight nodes of ids 80.., 81.., ..., then a ninth that makes the whole
  // range split, leaving 80..ff a full bucket beside our own 00..7f.
  void fill_far_bucket() {
    // Each id needs a host of its own, as the table keeps one node per address. The ninth id, 88,
    // also falls into 80..ff after the split, finds it full and is dropped.
    for (unsigned char i = 0; i != 9; ++i)
      reply(id_of({uint8_t(0x80 + i)}), 0x0a000100 + i);
  }

  // Eight nodes in each of the buckets 80..ff, 40..7f, 20..3f, ...: all of
  // them kept, 8 * levels in all.
  void fill_levels(int levels) {
    // Level 0 gives 80..87, level 1 gives 40..47, level 2 gives 20..27 and level 3 gives 10..17.
    // Each group fills the half that splits away from our own, so none is refused.
    for (int level = 0; level != levels; ++level)
      for (unsigned char i = 0; i != 8; ++i)
        ASSERT_NE(nullptr, reply(id_of({uint8_t((0x80 >> level) + i)}), 0x0a000600 + uint32_t(level) * 8 + i));
  }

  std::unique_ptr<DhtRouter> m_router;
};

TEST_F(DhtRouterTest, FirstSplitKeepsTheFarHalfFull) {
  fill_far_bucket();

  ASSERT_EQ(2u, m_router->routing_table().size());
  // The table is keyed by the end of each range, so the last entry is the bucket that ends at
  // ff..ff.
  const DhtBucket* far = m_router->routing_table().rbegin()->second;
  EXPECT_EQ(hash_string_to_hex(id_of({0x80})), hash_string_to_hex(far->id_range_begin()));
  EXPECT_EQ(hash_string_to_hex(id_of({0x7f}, 0xff)), hash_string_to_hex(m_router->bucket()->id_range_end()));
  EXPECT_EQ(8u, far->size());
  EXPECT_EQ(nullptr, m_router->get_node(id_of({0x88})));
  // Parent links lead away from our id and child links towards it.
  EXPECT_EQ(far, m_router->bucket()->parent());
  expect_consistent(*m_router);
}

// The first eight ids fit the single bucket. The ninth, 01 09, shares twelve bits with the others,
// so one split does not make room: splitting has to go on until 01 08 and 01 09 part from 01
// 01..01 07.
TEST_F(DhtRouterTest, OwnBucketSplitsAgainAndAgain) {
  // Ids that share ever longer prefixes with ours: 01 01.., 01 02.., ...
  // Ids that share ever longer prefixes with ours, 01 01.. to 01 17..: the
  // own bucket splits down to 01 00..01 07, beside full buckets of 01 08..
  // and 01 10...
  for (unsigned char i = 1; i != 0x18; ++i)
    ASSERT_NE(nullptr, reply(id_of({0x01, i}), 0x0a000200 + i)) << int(i);
  // This id belongs with 01 10..01 17, already eight nodes. That bucket does not hold our id, so
  // it is not split and the node is dropped.
  EXPECT_EQ(nullptr, reply(id_of({0x01, 0x18}), 0x0a000218));

  // 7 nodes in the own bucket, 01 01..01 07, and 8 in each of the two beside it.
  EXPECT_EQ(23u, m_router->nodes().size());
  EXPECT_EQ(hash_string_to_hex(id_of({0x01, 0x07}, 0xff)), hash_string_to_hex(m_router->bucket()->id_range_end()));
  EXPECT_GT(m_router->routing_table().size(), 3u);
  expect_consistent(*m_router);
}

TEST_F(DhtRouterTest, FullFarBucketDropsNewNodesUntilOneGoesBad) {
  fill_far_bucket();

  EXPECT_FALSE(m_router->want_node(id_of({0x90})));
  EXPECT_EQ(nullptr, reply(id_of({0x90}), 0x0a000300));
  EXPECT_EQ(8u, m_router->nodes().size());

  // The host must be the one fill_far_bucket gave to 83, as a time-out from another address would
  // not count against the node.
  time_out(id_of({0x83}), 0x0a000103, 5);
  EXPECT_EQ(1u, m_router->routing_table().rbegin()->second->num_bad());
  EXPECT_TRUE(m_router->want_node(id_of({0x90})));

  DhtNode* added = reply(id_of({0x90}), 0x0a000300);
  ASSERT_NE(nullptr, added);
  // The new node takes the place of the bad one, so the bucket stays at eight.
  EXPECT_EQ(nullptr, m_router->get_node(id_of({0x83})));
  EXPECT_EQ(8u, m_router->nodes().size());
  expect_consistent(*m_router);
}

TEST_F(DhtRouterTest, WantNodeRefusesOurOwnAndTheZeroId) {
  EXPECT_FALSE(m_router->want_node(own_id));
  EXPECT_FALSE(m_router->want_node(HashString()));
  EXPECT_TRUE(m_router->want_node(id_of({0x02})));

  // Our own id is not stored as a node, yet get_node finds it, because the router answers for it
  // itself.
  EXPECT_EQ(nullptr, reply(own_id, 0x0a000001));
  EXPECT_EQ(m_router.get(), m_router->get_node(own_id));
  EXPECT_TRUE(m_router->nodes().empty());
}

TEST_F(DhtRouterTest, NodeIsBadAfterExactlyFiveTimeoutsAndAReplyRestoresIt) {
  const HashString id = id_of({0x40});
  ASSERT_NE(nullptr, reply(id, 0x0a000001));

  // The sixth time-out shows that the count goes on after the node has turned bad, while the
  // bucket still counts it as one bad node.
  for (uint32_t timeouts = 1; timeouts <= 6; ++timeouts) {
    DhtNode* node = time_out(id, 0x0a000001);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(timeouts, node->inactive_count());
    EXPECT_EQ(timeouts >= 5, node->is_bad()) << timeouts;
    EXPECT_EQ(timeouts < 5, node->is_good()) << timeouts;
    EXPECT_EQ(timeouts >= 5 ? 1u : 0u, m_router->bucket()->num_bad());
  }

  cachedTime = ulex::timer::from_seconds(start_time + 100);
  DhtNode* node = reply(id, 0x0a000001);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(0u, node->inactive_count());
  EXPECT_TRUE(node->is_good());
  EXPECT_EQ(start_time + 100, node->last_seen());
  EXPECT_EQ(1u, m_router->bucket()->num_good());
  EXPECT_EQ(0u, m_router->bucket()->num_bad());
}

// Two conditions must meet: the node is bad, and it was last seen at least 14400 seconds ago. The
// fifth time-out here makes it bad and, at exactly 14400, removes it in the same call; one second
// less and it stays.
TEST_F(DhtRouterTest, BadNodeSilentForFourHoursGoesAtItsNextTimeout) {
  struct Case {
    uint32_t silence;
    bool deleted;
  } cases[] = {{14399, false}, {14400, true}};

  for (const Case& c : cases) {
    // The clock goes back for each case, so that the reply marks the node as seen at start_time
    // and the silence is counted from there.
    cachedTime = ulex::timer::from_seconds(start_time);
    // The low bytes of 14399 and 14400 are 3f and 40, so the cases use different ids. They must,
    // as the node of the first case is still in the table during the second.
    const HashString id = id_of({0x40, uint8_t(c.silence)});
    const uint32_t host = 0x0a000001 + c.silence;  // one node per address
    ASSERT_NE(nullptr, reply(id, host));

    cachedTime = ulex::timer::from_seconds(start_time + c.silence);
    EXPECT_NE(nullptr, time_out(id, host, 4)) << "not yet bad";
    EXPECT_EQ(c.deleted, time_out(id, host) == nullptr) << c.silence;
    EXPECT_EQ(c.deleted, m_router->get_node(id) == nullptr) << c.silence;
    expect_consistent(*m_router);
  }
}

TEST_F(DhtRouterTest, NodeIsKnownByItsIpv4AddressWhateverThePort) {
  const HashString id = id_of({0x40});
  DhtNode* node = reply(id, 0x0a000001);
  ASSERT_NE(nullptr, node);

  EXPECT_EQ(node, m_router->node_replied(id, address(0x0a000001, 9999).c_sockaddr()));
  // The right id from another host is refused whether it replies, queries or times out, and the
  // known node is left as it was.
  EXPECT_EQ(nullptr, m_router->node_replied(id, address(0x0a000002).c_sockaddr()));
  EXPECT_EQ(nullptr, m_router->node_queried(id, address(0x0a000002).c_sockaddr()));
  EXPECT_EQ(nullptr, m_router->node_inactive(id, address(0x0a000002).c_sockaddr()));
  EXPECT_EQ(0u, node->inactive_count());

  const ulex::socket_address other_port = address(0x0a000001, 1);
  EXPECT_EQ(node, m_router->find_node(&other_port));
}

// Many ids from one address, whatever their ports, take one place in the
// table, from replies as from the cache.
TEST_F(DhtRouterTest, OneNodePerAddress) {
  for (uint16_t i = 0; i < 32; ++i) {
    // The first id, 80, takes the place of the address. The 31 after it differ in id and port, but
    // the node there is in good health and keeps its place.
    DhtNode* node = m_router->node_replied(id_of({uint8_t(0x80 + i)}), address(0x0a000001, 6881 + i).c_sockaddr());
    EXPECT_EQ(i == 0, node != nullptr) << i;
  }
  EXPECT_EQ(1u, m_router->nodes().size());

  Object cache = Object::create_map();
  Object& nodes = cache.insert_key("nodes", Object::create_map());
  // Four saved nodes with different ids and ports share one address, and loading them leaves one.
  for (uint8_t i = 0; i < 4; ++i) {
    Object entry = Object::create_map();
    entry.insert_key("i", int64_t(0x0a000002));
    entry.insert_key("p", int64_t(6881 + i));
    entry.insert_key("t", start_time);
    nodes.insert_key(id_of({uint8_t(0x40 + i)}).str(), entry);
  }
  EXPECT_EQ(1u, make_router(cache)->nodes().size());
}

// The node known at an address (X on port 6881) and a reply from that
// address: the node moves to the reply's port, or gives way to a node of
// another id when it is in doubt, sits on the same port, or the reply came
// to a contact we were given.
TEST_F(DhtRouterTest, NodeAtAnAddressMovesOrGivesWayToTheOneThatReplied) {
  const HashString x = id_of({0x40}), y = id_of({0x41});
  // Each case names what replies from X's address, and the id and port that must be known there
  // afterwards. One missed reply is enough to put X in doubt, long before the five that make it
  // bad.
  const struct {
    const char* name;
    HashString id;
    uint16_t port;
    int missed;  // replies X missed before
    bool contacted;
    HashString kept;
    uint16_t kept_port;
  } cases[] = {
    {"X on another port", x, 7000, 0, false, x, 7000},
    {"another id, same port", y, 6881, 0, false, y, 6881},
    {"another id and port", y, 7000, 0, false, x, 6881},
    {"another id and port, X in doubt", y, 7000, 1, false, y, 7000},
    {"another id and port, a contact", y, 7000, 0, true, y, 7000},
  };

  for (const auto& c : cases) {
    // A fresh router for each case, since the one before may have replaced X.
    m_router = make_router(Object::create_map());
    ASSERT_NE(nullptr, reply(x, 0x0a000001));
    // With none missed this makes no call, and X stays undoubted.
    time_out(x, 0x0a000001, c.missed);

    m_router->node_replied_to_ping(c.id, address(0x0a000001, c.port).c_sockaddr(), c.contacted);
    ASSERT_EQ(1u, m_router->nodes().size()) << c.name;
    const DhtNode* node = m_router->nodes().begin()->second;
    EXPECT_EQ(c.kept, node->id()) << c.name;
    EXPECT_EQ(c.kept_port, node->address()->port()) << c.name;
    expect_consistent(*m_router);
  }
}

TEST_F(DhtRouterTest, AddressesThatAreNoNodesNeverEnterTheTable) {
  const ulex::socket_address refused[] = {address(0), address(0xffffffff), address(0xe0000001), address(0xefffffff),
                                          address(0x0a000001, 0)};

  for (const ulex::socket_address& sa : refused) {
    EXPECT_EQ(nullptr, m_router->node_replied(id_of({0x40}), sa.c_sockaddr())) << sa.address_str();
    EXPECT_EQ(nullptr, m_router->node_queried(id_of({0x40}), sa.c_sockaddr())) << sa.address_str();
  }
  EXPECT_TRUE(m_router->nodes().empty());
}

TEST_F(DhtRouterTest, QueryFromANodeCountsOnlyOnceItHasReplied) {
  const HashString id = id_of({0x40});
  // A query proves nothing about whether the node can be reached, so it does not add one. Once a
  // reply has put the node in the table, a query clears its missed replies and renews its time
  // like a reply.
  EXPECT_EQ(nullptr, m_router->node_queried(id, address(0x0a000001).c_sockaddr()));
  EXPECT_TRUE(m_router->nodes().empty());

  DhtNode* node = reply(id, 0x0a000001);
  time_out(id, 0x0a000001, 2);
  cachedTime = ulex::timer::from_seconds(start_time + 60);
  EXPECT_EQ(node, m_router->node_queried(id, address(0x0a000001).c_sockaddr()));
  EXPECT_EQ(0u, node->inactive_count());
  EXPECT_EQ(start_time + 60, node->last_seen());
  EXPECT_EQ(start_time + 60, m_router->bucket()->last_changed());
}

TEST_F(DhtRouterTest, InvalidNodeIsForgotten) {
  reply(id_of({0x40}), 0x0a000001);
  // Our own id and an unknown one are ignored, and the node that is known stays.
  m_router->node_invalid(own_id);
  m_router->node_invalid(id_of({0x41}));
  EXPECT_EQ(1u, m_router->nodes().size());

  m_router->node_invalid(id_of({0x40}));
  EXPECT_TRUE(m_router->nodes().empty());
  EXPECT_TRUE(m_router->bucket()->empty());
}

TEST_F(DhtRouterTest, ClosestNodesGoOutwardFromTheBucketOfTheId) {
  fill_far_bucket();
  // These fall into our own bucket. Node 04 is then made bad and must be missing from the answers
  // below.
  for (unsigned char i = 2; i != 6; ++i)
    reply(id_of({i}), 0x0a000400 + i);
  time_out(id_of({0x04}), 0x0a000404, 5);

  // Gives the first byte of each id written, in the order of the buffer. The size is a whole
  // number of entries, as store_closest_nodes requires.
  auto closest = [this](const HashString& id, size_t entries) {
    std::vector<char> buffer(entries * DhtNode::compact_size);
    char* end = m_router->store_closest_nodes(id, buffer.data(), buffer.data() + buffer.size());
    std::vector<std::string> first_bytes;
    for (const char* p = buffer.data(); p != end; p += DhtNode::compact_size)
      first_bytes.push_back(hash_string_to_hex(HashString::from_c_str(p)).substr(0, 2));
    return first_bytes;
  };

  typedef std::vector<std::string> ids;
  // Only 11 nodes qualify, so the buffer for 16 is not filled. The order is by bucket and not by
  // distance within it: 80 comes before 87, although 87 is closer to ff.
  EXPECT_EQ((ids{"80", "81", "82", "83", "84", "85", "86", "87", "02", "03", "05"}), closest(id_of({0xff}), 16));
  // The own bucket gives its three good nodes first, then the far bucket fills the remaining five
  // places.
  EXPECT_EQ((ids{"02", "03", "05", "80", "81", "82", "83", "84"}), closest(id_of({0x03}), 8));
  EXPECT_EQ((ids{"02", "03"}), closest(id_of({0x03}), 2));

  char entry[DhtNode::compact_size];
  m_router->store_closest_nodes(id_of({0x02}), entry, entry + sizeof(entry));
  EXPECT_EQ(id_of({0x02}).str() + std::string("\x0a\x00\x04\x02\x1a\xe1", 6), std::string(entry, sizeof(entry)));

  // 30 bytes hold one entry of 26 with 4 left over, so the space is not a whole number of entries
  // and the call throws.
  char uneven[30];
  EXPECT_EQ("DhtRouter::store_closest_nodes wrote past buffer end.",
            error_text<internal_error>([&] { m_router->store_closest_nodes(id_of({0x02}), uneven, uneven + 30); }));
}

TEST_F(DhtRouterTest, TokensHoldForTheHostAcrossOneRotationOnly) {
  const std::string token = m_router->make_token(address(0x0a000001, 6881).c_sockaddr());
  EXPECT_EQ(DhtRouter::size_token, token.size());

  // The cases must be sorted by rotations, since the loop below only ever rotates forward.
  struct Case {
    int rotations;
    uint32_t host;
    uint16_t port;
    bool valid;
  } cases[] = {
    {0, 0x0a000001, 6881, true}, {0, 0x0a000001, 1, true},  {0, 0x0a000002, 6881, false},
    {1, 0x0a000001, 2, true},    {1, 0x0a000002, 2, false}, {2, 0x0a000001, 6881, false},
  };

  int rotations = 0;
  for (const Case& c : cases) {
    // Each receive_timeout changes what tokens are made from, and the value before it is still
    // accepted. After one call the token passes as the previous one; after two it is out.
    for (; rotations < c.rotations; ++rotations)
      m_router->receive_timeout();
    EXPECT_EQ(c.valid, m_router->token_valid(token, address(c.host, c.port).c_sockaddr()))
      << c.rotations << " " << address(c.host).address_str() << ":" << c.port;
  }

  const std::string fresh = m_router->make_token(address(0x0a000001).c_sockaddr());
  EXPECT_TRUE(m_router->token_valid(fresh, address(0x0a000001).c_sockaddr()));
  EXPECT_FALSE(m_router->token_valid(fresh.substr(0, 7), address(0x0a000001).c_sockaddr()));
  EXPECT_FALSE(m_router->token_valid(fresh + "x", address(0x0a000001).c_sockaddr()));
}

TEST_F(DhtRouterTest, TokensDifferBetweenRouters) {
  std::unique_ptr<DhtRouter> other = make_router(Object::create_map());
  const ulex::socket_address sa = address(0x0a000001);
  // Both routers have the same id and the token is checked for the same address, so what sets them
  // apart is something each router makes for itself.
  EXPECT_FALSE(other->token_valid(m_router->make_token(sa.c_sockaddr()), sa.c_sockaddr()));
}

TEST_F(DhtRouterTest, MaintenanceRecomputesHealthAndPrunesPeers) {
  DhtNode* node = reply(id_of({0x40}), 0x0a000001);
  m_router->store_peer(id_of({0xaa}), htonl(0x0a000001), 6881);

  // After 899 seconds the node is still good and the peer still stored. After 1801 both have aged
  // out, and one maintenance call brings the node's state, the bucket's count and the peer store
  // up to date.
  cachedTime = ulex::timer::from_seconds(start_time + 899);
  m_router->receive_timeout();
  EXPECT_TRUE(node->is_good());
  EXPECT_EQ(1u, m_router->trackers().size());

  cachedTime = ulex::timer::from_seconds(start_time + 1801);
  m_router->receive_timeout();
  EXPECT_FALSE(node->is_good());
  EXPECT_EQ(0u, m_router->bucket()->num_good());
  EXPECT_TRUE(m_router->trackers().empty());
  EXPECT_EQ(0, m_router->get_statistics().num_peers);
  // The maintenance call queues the next one itself.
  EXPECT_TRUE(m_router->task_timeout()->is_queued());
}

// Announces for many info hashes: the store never holds more than its caps
// and gives up the oldest first.
class DhtPeerStoreTest : public DhtRouterTest {
protected:
  // Three bytes of n go into the id, so the hashes stay distinct up to 2^24.
  static HashString hash(uint32_t n) { return id_of({0xee, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}); }

  void announce(uint32_t n, uint32_t host) { m_router->store_peer(hash(n), htonl(host), 6881); }
};

TEST_F(DhtPeerStoreTest, NewHashBeyondTheCapReplacesTheTableWithTheOldestPeer) {
  for (uint32_t n = 0; n != DhtRouter::max_trackers; ++n) {
    // Hash 1 gets time 0, hash 0 time 10 and the rest 20. The oldest is thus neither the first
    // stored nor the lowest hash, so replacing by order of either would fail the test.
    cachedTime = ulex::timer::from_seconds(start_time + (n == 0 ? 10 : n == 1 ? 0 : 20));
    announce(n, 0x0a000001);
  }
  EXPECT_EQ(DhtRouter::max_trackers, m_router->trackers().size());

  announce(DhtRouter::max_trackers, 0x0a000001);
  EXPECT_EQ(DhtRouter::max_trackers, m_router->trackers().size());
  EXPECT_EQ(nullptr, m_router->get_tracker(hash(1), false));
  EXPECT_NE(nullptr, m_router->get_tracker(hash(0), false));
  EXPECT_NE(nullptr, m_router->get_tracker(hash(DhtRouter::max_trackers), false));
  EXPECT_EQ(int(DhtRouter::max_trackers), m_router->get_statistics().num_peers);
}

TEST_F(DhtPeerStoreTest, PeersBeyondTheTotalReplaceTheOldestOfAll) {
  // This many full tables reach the total exactly, as the count after the loop confirms.
  const uint32_t tables = DhtRouter::max_peers_total / DhtTracker::max_size;
  for (uint32_t n = 0; n != tables; ++n) {
    // Table 5 is made the oldest, so the peers given up below must come from it.
    cachedTime = ulex::timer::from_seconds(start_time + (n == 5 ? 0 : 100 + n));
    for (uint32_t p = 0; p != DhtTracker::max_size; ++p)
      announce(n, 0x0a000000 + p + 1);
  }
  EXPECT_EQ(int(DhtRouter::max_peers_total), m_router->get_statistics().num_peers);

  // At the cap any announce makes room first, a refresh too; the new peer
  // after it then fits.
  cachedTime = ulex::timer::from_seconds(start_time + 1000);
  // The refresh adds no peer but still costs table 5 one, leaving the total one short. The next
  // announce fills that gap, so table 5 has lost one peer and not two.
  announce(0, 0x0a000001);
  announce(tables, 0x0a000001);
  EXPECT_EQ(int(DhtRouter::max_peers_total), m_router->get_statistics().num_peers);
  EXPECT_EQ(DhtTracker::max_size - 1, m_router->get_tracker(hash(5), false)->size());
  EXPECT_EQ(1u, m_router->get_tracker(hash(tables), false)->size());

  // The store is full again, so this new peer costs table 5 a second one.
  announce(tables + 1, 0x0a000001);
  EXPECT_EQ(DhtTracker::max_size - 2, m_router->get_tracker(hash(5), false)->size());
  EXPECT_EQ(int(DhtRouter::max_peers_total), m_router->get_statistics().num_peers);

  // Pruned peers free their room: the three announced at 1000 stay.
  cachedTime = ulex::timer::from_seconds(start_time + 1000 + 1800);
  m_router->receive_timeout();
  // The three are exactly 1800 seconds old, which is still kept; the other peers were announced
  // before 1000 and go, with their tables.
  EXPECT_EQ(3, m_router->get_statistics().num_peers);
  EXPECT_EQ(3, m_router->get_statistics().num_trackers);
  announce(1, 0x0a000001);
  announce(1, 0x0a000002);
  EXPECT_EQ(5, m_router->get_statistics().num_peers);
  // The largest table is now that of hash 1, with the two peers just announced.
  EXPECT_EQ(2, m_router->get_statistics().max_peers);
}

TEST_F(DhtRouterTest, ContactQueueKeepsTheNewest64WhileBootstrapping) {
  ASSERT_TRUE(m_router->is_bootstrapping());
  for (int i = 0; i != 70; ++i)
    m_router->add_contact("10.0.0." + std::to_string(i), 6881 + i);

  ASSERT_EQ(64u, m_router->contacts()->size());
  EXPECT_EQ("10.0.0.6", m_router->contacts()->front().first);
  EXPECT_EQ(6881 + 69, m_router->contacts()->back().second);

  // Four levels of 8 give the 32 nodes at which bootstrapping counts as complete.
  fill_levels(4);
  ASSERT_EQ(DhtRouter::num_bootstrap_complete, m_router->nodes().size());

  m_router->receive_timeout_bootstrap();
  EXPECT_FALSE(m_router->is_bootstrapping());
  // The contact queue is discarded with the end of bootstrapping, and contacts added later are
  // ignored. Code that uses contacts() must therefore expect null.
  EXPECT_EQ(nullptr, m_router->contacts());
  EXPECT_EQ(2, m_router->refresh_count());

  m_router->add_contact("10.0.0.1", 6881);
  EXPECT_EQ(nullptr, m_router->contacts());
}

// A resolver that answers when the test says so.
struct LaterResolver {
  typedef ConnectionManager::slot_resolver_result_type result_slot;

  ConnectionManager::slot_resolver_result_type* resolve(const char* host, int family, int type, result_slot slot) {
    hosts.push_back(host);
    families.push_back(family);
    types.push_back(type);
    // Each slot has its own heap object, so the pointer handed to the router stays valid when the
    // vector grows. The router cancels a lookup by emptying the slot through that pointer.
    slots.emplace_back(new result_slot(slot));
    return slots.back().get();
  }

  std::vector<std::string> hosts;
  std::vector<int> families, types;
  std::vector<std::unique_ptr<result_slot>> slots;
};

TEST_F(DhtRouterTest, BootstrapPassLooksUpEightNewestContactsAndStopAbandonsThem) {
  LaterResolver resolver;
  manager->connection_manager()->set_resolver(sigc::mem_fun(resolver, &LaterResolver::resolve));

  for (int i = 0; i != 10; ++i)
    m_router->add_contact("node" + std::to_string(i) + ".example", 6881);

  m_router->receive_timeout_bootstrap();
  EXPECT_EQ(1, m_router->refresh_count());
  // Contacts are taken from the newest backwards. Eight go out in one pass, and node0 and node1
  // stay queued.
  EXPECT_EQ((std::vector<std::string>{"node9.example", "node8.example", "node7.example", "node6.example",
                                      "node5.example", "node4.example", "node3.example", "node2.example"}),
            resolver.hosts);
  EXPECT_EQ(std::vector<int>(8, AF_INET), resolver.families);
  EXPECT_EQ(std::vector<int>(8, SOCK_DGRAM), resolver.types);
  EXPECT_EQ(2u, m_router->contacts()->size());
  EXPECT_TRUE(m_router->task_timeout()->is_queued());

  // One answer arrives in time; the rest are abandoned by stop().
  const ulex::socket_address answer = address(0x7f000001, 0);
  (*resolver.slots[0])(answer.c_sockaddr(), 0);
  // The resolver is local and is gone before TearDown destroys the router. Pending lookups must be
  // given up within the test, or the router would be left with pointers to slots that no longer
  // exist.
  m_router->stop();
  // Slot 0 was answered before the stop, so the check starts with the first one still pending.
  for (size_t i = 1; i != resolver.slots.size(); ++i)
    EXPECT_TRUE(resolver.slots[i]->empty()) << i;
  EXPECT_FALSE(m_router->task_timeout()->is_queued());

  (*resolver.slots[1])(answer.c_sockaddr(), 0);  // reaches no one
}

TEST_F(DhtRouterTest, DestroyingTheRouterAbandonsPendingLookups) {
  LaterResolver resolver;
  manager->connection_manager()->set_resolver(sigc::mem_fun(resolver, &LaterResolver::resolve));
  m_router->add_contact("node.example", 6881);
  m_router->receive_timeout_bootstrap();
  ASSERT_EQ(1u, resolver.slots.size());

  // Destroying the router without calling stop() first must empty the slot too, or a late answer
  // would call into a router that is gone.
  m_router.reset();
  EXPECT_TRUE(resolver.slots[0]->empty());
}

}  // namespace
