// The candidates of a DHT search without a server: distance order, seeding
// from the routing table, trimming to the closest, the concurrency limit
// and how the query transactions account for it.

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dht/dht_bucket.h"
#include "dht/dht_node.h"
#include "dht/dht_search.h"
#include "dht/dht_transaction.h"
#include "support/error_text.h"
#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// The id whose last two bytes are n: with the all-zero target, its distance.
HashString
id_at(unsigned int n, unsigned char first = 0) {
  HashString id;
  id.data()[0] = char(first);
  id.data()[18] = char(n >> 8);
  id.data()[19] = char(n & 0xff);
  return id;
}

const ulex::socket_address node_address = ulex::socket_address::make_inet(0x0a000001, 6881);

std::vector<unsigned int>
distances(DhtSearch& search) {
  std::vector<unsigned int> result;
  for (DhtSearch::iterator itr = search.begin(); itr != search.end(); ++itr)
    result.push_back(uint8_t(itr->first->id().data()[18]) << 8 | uint8_t(itr->first->id().data()[19]));
  return result;
}

class DhtSearchTest : public ::testing::Test {
protected:
  // A search for the all-zero id seeded from an empty bucket, with
  // candidates at the distances.
  std::unique_ptr<DhtSearch> search_with(const std::vector<unsigned int>& at) {
    std::unique_ptr<DhtSearch> search(new DhtSearch(HashString(), m_empty));
    for (unsigned int n : at)
      EXPECT_TRUE(search->add_contact(id_at(n), node_address.c_sockaddr()));
    return search;
  }

  DhtBucket m_empty{HashString(), HashString()};
};

TEST(DhtCompareCloserTest, OrdersByXorDistanceToTheTarget) {
  const struct {
    unsigned char target, a, b;
    bool closer;
  } cases[] = {
    {0x00, 0x01, 0x02, true}, {0x00, 0x02, 0x01, false}, {0xff, 0xfe, 0x01, true},
    {0x03, 0x02, 0x04, true}, {0x80, 0x7f, 0x81, false}, {0x10, 0x10, 0x10, false},
  };

  for (const auto& c : cases) {
    const DhtNode a(id_at(0, c.a), node_address.c_sockaddr());
    const DhtNode b(id_at(0, c.b), node_address.c_sockaddr());
    EXPECT_EQ(c.closer, dht_compare_closer(id_at(0, c.target))(&a, &b)) << int(c.target) << " " << int(c.a);
  }
}

TEST_F(DhtSearchTest, KnownIdIsNotAddedTwice) {
  std::unique_ptr<DhtSearch> search = search_with({5});
  const ulex::socket_address elsewhere = ulex::socket_address::make_inet(0x0a000002, 1);

  EXPECT_FALSE(search->add_contact(id_at(5), elsewhere.c_sockaddr()));
  ASSERT_EQ(1u, search->size());
  EXPECT_EQ(node_address, *search->begin()->first->address());
}

// The seeding walks the bucket, the nearer buckets, then the farther ones:
// bad nodes count only until 18 are in, and it stops once 18 are in of
// which 8 are not bad.
TEST_F(DhtSearchTest, SeedingTakesBadNodesOnlyToFillUp) {
  const HashString any;
  DhtBucket start(any, any), nearer(any, any), nearest(any, any), farther(any, any);
  start.set_child(&nearer);
  nearer.set_child(&nearest);
  start.set_parent(&farther);

  std::vector<std::unique_ptr<DhtNode>> nodes;
  auto fill = [&](DhtBucket* bucket, unsigned int first, unsigned int bad) {
    for (unsigned int i = 0; i < DhtBucket::num_nodes; ++i) {
      nodes.emplace_back(new DhtNode(id_at(first + i), node_address.c_sockaddr()));
      if (i < bad)
        nodes.back()->set_bad();
      bucket->add_node(nodes.back().get());
    }
  };
  fill(&start, 0x100, 8);
  fill(&nearer, 0x200, 8);
  fill(&nearest, 0x300, 3);
  fill(&farther, 0x400, 1);

  DhtSearch search(HashString(), start);

  std::vector<unsigned int> expected;
  for (unsigned int i = 0; i < 8; ++i)
    expected.insert(expected.end(), {0x100 + i, 0x200 + i});
  expected.insert(expected.end(), {0x300, 0x301, 0x303, 0x304, 0x305, 0x306, 0x307, 0x401, 0x402, 0x403});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, distances(search));
}

TEST_F(DhtSearchTest, TrimKeepsThe18ClosestAndEveryPingedNode) {
  std::vector<unsigned int> far;
  for (unsigned int n = 100; n < 120; ++n)
    far.push_back(n);
  std::unique_ptr<DhtSearch> search = search_with(far);

  // The first contact after adding trims the 20 to 18.
  std::vector<DhtSearch::iterator> pinged;
  for (int i = 0; i < 3; ++i)
    pinged.push_back(search->get_contact());
  EXPECT_EQ(18u, search->size());
  EXPECT_EQ(117u, distances(*search).back());

  for (unsigned int n = 1; n <= 18; ++n)
    search->add_contact(id_at(n), node_address.c_sockaddr());
  search->trim(false);

  std::vector<unsigned int> expected;
  for (unsigned int n = 1; n <= 18; ++n)
    expected.push_back(n);
  expected.insert(expected.end(), {100, 101, 102});
  EXPECT_EQ(expected, distances(*search));

  for (DhtSearch::iterator node : pinged)
    search->node_status(node, false);
}

TEST_F(DhtSearchTest, ConcurrencyLimitsQueriesInFlight) {
  std::unique_ptr<DhtSearch> search = search_with({1, 2, 3, 4, 5});

  std::vector<std::unique_ptr<DhtTransactionSearch>> queries;
  for (DhtSearch::iterator node = search->get_contact(); node != search->end(); node = search->get_contact())
    queries.emplace_back(new DhtTransactionFindNode(node));
  ASSERT_EQ(3u, queries.size());
  EXPECT_EQ(3u, search->num_contacted());

  // A stalled query lets one more go out until it completes.
  queries[0]->set_stalled();
  EXPECT_EQ(4u, search->concurrency());
  EXPECT_EQ("DhtTransactionSearch::set_stalled called on already stalled transaction.",
            error_text<internal_error>([&] { queries[0]->set_stalled(); }));
  DhtSearch::iterator fourth = search->get_contact();
  ASSERT_NE(search->end(), fourth);
  queries.emplace_back(new DhtTransactionFindNode(fourth));
  EXPECT_EQ(search->end(), search->get_contact());

  DhtNode* replied = queries[0]->node()->first;
  queries[0]->complete(true);
  EXPECT_EQ(3u, search->concurrency());
  EXPECT_TRUE(replied->is_good());
  EXPECT_FALSE(replied->is_pinged());
  EXPECT_EQ(1u, search->num_replied());
  EXPECT_EQ("DhtTransactionSearch::complete called multiple times.",
            error_text<internal_error>([&] { queries[0]->complete(true); }));
  EXPECT_EQ("DhtSearch::node_status called for invalid/inactive node.",
            error_text<internal_error>([&] { search->node_status(search->begin(), true); }));

  // A get_peers query, without quick time-out, holds one more slot while out.
  queries[1]->complete(false);
  DhtSearch::iterator fifth = search->get_contact();
  ASSERT_NE(search->end(), fifth);
  std::unique_ptr<DhtTransactionSearch> get_peers(new DhtTransactionGetPeers(fifth));
  EXPECT_EQ(4u, search->concurrency());
  get_peers.reset();  // completes as failed
  EXPECT_TRUE(fifth->first->is_bad());
  EXPECT_EQ(3u, search->concurrency());

  queries.clear();
  EXPECT_EQ(0u, search->num_pending());
  EXPECT_EQ(DhtSearch::base_concurrency, search->concurrency());
}

}  // namespace
