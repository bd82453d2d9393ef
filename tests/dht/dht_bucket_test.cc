// The DHT's k-buckets: mid points and random ids of a range, splitting with
// the nodes and links it moves, counting and the replacement candidate.

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "dht/dht_bucket.h"
#include "dht/dht_node.h"
#include "support/dht_ids.h"
#include "support/error_text.h"
#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// Checks a single bucket on its own, without a router around it. The fixture owns the nodes and
// hands out raw pointers; it outlives the buckets, which are locals of the tests. Splitting keeps
// the upper half in the existing object and returns a new bucket for the lower half, after which
// the parent and child links have to follow the distance to our id. Other cases cover the tallies
// of good and bad nodes and the choice of the node to replace.
class DhtBucketTest : public ::testing::Test {
protected:
  void SetUp() override { cachedTime = ulex::timer::from_seconds(1000000); }

  DhtNode* node(const HashString& id, uint32_t last_seen = 1000000) {
    ulex::socket_address address = ulex::socket_address::make_inet(0x0a000001 + uint32_t(m_nodes.size()), 6881);
    m_nodes.emplace_back(new DhtNode(id, address.c_sockaddr()));
    m_nodes.back()->set_last_seen(last_seen);
    return m_nodes.back().get();
  }

  std::vector<std::unique_ptr<DhtNode>> m_nodes;
};

// The first byte in which begin and end differ is halved and the bytes after it become ff: 80 and
// ff give bf, while 02 and 03 round down to 02.
TEST_F(DhtBucketTest, MidPointHalvesAtTheFirstDifferingByte) {
  struct Case {
    HashString begin, end, middle;
  } cases[] = {
    {id_of({}), id_of({}, 0xff), id_of({0x7f}, 0xff)},
    {id_of({0x80}), id_of({}, 0xff), id_of({0xbf}, 0xff)},
    {id_of({}), id_of({0x7f}, 0xff), id_of({0x3f}, 0xff)},
    {id_of({0x12, 0x34}), id_of({0x12, 0x34}, 0xff), id_of({0x12, 0x34, 0x7f}, 0xff)},
    {id_of({0x12, 0x34, 0x02}), id_of({0x12, 0x34, 0x03}, 0xff), id_of({0x12, 0x34, 0x02}, 0xff)},
  };

  for (const Case& c : cases) {
    DhtBucket bucket(c.begin, c.end);
    HashString middle;
    bucket.get_mid_point(&middle);
    EXPECT_EQ(hash_string_to_hex(c.middle), hash_string_to_hex(middle));
  }
}

// Our id c0 lies in the upper half, yet the new bucket is still the lower one.
TEST_F(DhtBucketTest, FirstSplitOfTheWholeRange) {
  DhtBucket whole(id_of({}), id_of({}, 0xff));
  std::unique_ptr<DhtBucket> low(whole.split(id_of({0xc0})));

  EXPECT_EQ(hash_string_to_hex(id_of({})), hash_string_to_hex(low->id_range_begin()));
  EXPECT_EQ(hash_string_to_hex(id_of({0x7f}, 0xff)), hash_string_to_hex(low->id_range_end()));
  EXPECT_EQ(hash_string_to_hex(id_of({0x80})), hash_string_to_hex(whole.id_range_begin()));
  EXPECT_EQ(hash_string_to_hex(id_of({}, 0xff)), hash_string_to_hex(whole.id_range_end()));
}

TEST_F(DhtBucketTest, RandomIdsStayInTheRange) {
  std::vector<std::unique_ptr<DhtBucket>> buckets;
  buckets.emplace_back(new DhtBucket(id_of({}), id_of({}, 0xff)));
  DhtBucket* own_bucket = buckets.back().get();
  const HashString own = id_of({0x5a, 0xa5});

  // Splitting the bucket of own down to a range of 2^140 ids.
  for (int i = 0; i != 20; ++i) {
    // The lower half is split off: own, 5a.., moves with the new bucket 00..7f, but stays in the
    // old one when 00..3f is cut from that.
    buckets.emplace_back(own_bucket->split(own));
    if (buckets.back()->is_in_range(own))
      own_bucket = buckets.back().get();
  }

  for (const auto& bucket : buckets)
    for (int n = 0; n != 20; ++n) {
      HashString id;
      bucket->get_random_id(&id);
      EXPECT_TRUE(bucket->is_in_range(id)) << hash_string_to_hex(bucket->id_range_begin());
    }
}

// A child lies nearer to our id than its parent. With 01 the new lower half holds our id and
// becomes the child; with f0 the old bucket keeps it and stays innermost.
TEST_F(DhtBucketTest, SplitMovesTheLowerNodesInOrderAndLinksByTheOwnId) {
  struct Case {
    HashString own;
    bool new_is_child;
  } cases[] = {{id_of({0x01}), true}, {id_of({0xf0}), false}};

  for (const Case& c : cases) {
    DhtBucket parent(id_of({}), id_of({}, 0xff));
    DhtBucket bucket(id_of({}), id_of({}, 0xff));
    bucket.set_parent(&parent);
    parent.set_child(&bucket);

    // Upper and lower ids alternate, so that a wrong order after the move would show. Node 90 has
    // not replied and counts as neither good nor bad.
    std::vector<DhtNode*> nodes = {node(id_of({0x90})), node(id_of({0x10})), node(id_of({0xa0})), node(id_of({0x20}))};
    nodes[1]->replied();
    nodes[2]->set_bad();
    for (DhtNode* n : nodes) {
      bucket.add_node(n);
      n->set_bucket(&bucket);
    }

    std::unique_ptr<DhtBucket> other(bucket.split(c.own));

    ASSERT_EQ(2u, other->size());
    EXPECT_EQ(nodes[1], *other->begin());
    EXPECT_EQ(nodes[3], *(other->begin() + 1));
    EXPECT_EQ(other.get(), nodes[1]->bucket());
    ASSERT_EQ(2u, bucket.size());
    EXPECT_EQ(nodes[0], *bucket.begin());
    EXPECT_EQ(nodes[2], *(bucket.begin() + 1));
    EXPECT_EQ(&bucket, nodes[0]->bucket());

    EXPECT_EQ(1u, other->num_good());
    EXPECT_EQ(0u, other->num_bad());
    EXPECT_EQ(0u, bucket.num_good());
    EXPECT_EQ(1u, bucket.num_bad());
    EXPECT_EQ(bucket.last_changed(), other->last_changed());

    if (c.new_is_child) {
      EXPECT_EQ(other.get(), bucket.child());
      EXPECT_EQ(&bucket, other->parent());
      EXPECT_EQ(&parent, bucket.parent());
    } else {
      // Farther from our id: between the bucket and its former parent.
      EXPECT_EQ(other.get(), bucket.parent());
      EXPECT_EQ(&bucket, other->child());
      EXPECT_EQ(&parent, other->parent());
      EXPECT_EQ(other.get(), parent.child());
    }
  }
}

TEST_F(DhtBucketTest, ReplacementCandidateIsTheFirstBadElseTheOldest) {
  DhtBucket bucket(id_of({}), id_of({}, 0xff));
  EXPECT_EQ(bucket.end(), bucket.find_replacement_candidate());

  DhtNode* newer = node(id_of({1}), 500);
  DhtNode* oldest = node(id_of({2}), 100);
  DhtNode* also_oldest = node(id_of({3}), 100);
  for (DhtNode* n : {newer, oldest, also_oldest})
    bucket.add_node(n);

  // Two nodes were last seen at 100; the tie goes to the one added first.
  EXPECT_EQ(oldest, *bucket.find_replacement_candidate());

  also_oldest->set_bad();
  newer->set_bad();
  // The nodes went bad after they were added, so the tallies are taken again.
  bucket.count();
  EXPECT_EQ(2u, bucket.num_bad());
  // Among bad nodes the position decides, so newer wins over the older also_oldest. With true, age
  // alone decides.
  EXPECT_EQ(newer, *bucket.find_replacement_candidate());
  EXPECT_EQ(oldest, *bucket.find_replacement_candidate(true));
}

TEST_F(DhtBucketTest, AddAndRemoveKeepTheCounts) {
  DhtBucket bucket(id_of({}), id_of({}, 0xff));
  DhtNode* good = node(id_of({1}));
  DhtNode* bad = node(id_of({2}));
  DhtNode* unknown = node(id_of({3}));
  good->replied();
  bad->set_bad();

  // Later than the fixture's 1000000, so that last_changed() shows the time of adding.
  cachedTime = ulex::timer::from_seconds(1000050);
  for (DhtNode* n : {good, bad, unknown})
    bucket.add_node(n);
  EXPECT_EQ(1000050u, bucket.last_changed());
  EXPECT_EQ(1u, bucket.num_good());
  EXPECT_EQ(1u, bucket.num_bad());

  bucket.remove_node(good);
  bucket.remove_node(bad);
  EXPECT_EQ(0u, bucket.num_good());
  EXPECT_EQ(0u, bucket.num_bad());
  EXPECT_EQ(unknown, *bucket.begin());

  EXPECT_EQ("DhtBucket::remove_node called for node not in bucket.",
            error_text<internal_error>([&] { bucket.remove_node(good); }));
}

}  // namespace
