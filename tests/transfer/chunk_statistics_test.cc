#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "transfer/chunk_fixture.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/exceptions.h"

using vandrel::ChunkStatistics;
using vandrel::PeerChunks;

namespace {

std::vector<int>
counts(const ChunkStatistics& stats) {
  std::vector<int> c;
  for (uint32_t i = 0; i != stats.size(); ++i)
    c.push_back(stats.rarity(i));
  return c;
}

// Statistics over the chunks of the peers' bitfields, and the peers.
struct Swarm {
  explicit Swarm(uint32_t chunks) { stats.initialize(chunks); }

  PeerChunks* add(const std::string& bits) {
    peers.push_back(make_peer(bits));
    return peers.back().get();
  }

  PeerChunks* connect(const std::string& bits) {
    PeerChunks* pc = add(bits);
    stats.received_connect(pc);
    return pc;
  }

  // A have as the connection delivers it: only for a chunk the peer lacks.
  void have(PeerChunks* pc, uint32_t index) { stats.received_have_chunk(pc, index, 16384); }

  ChunkStatistics stats;
  std::vector<std::unique_ptr<PeerChunks>> peers;
};

}  // namespace

// Peers with different bitfields: partial peers are counted per chunk,
// seeders only in complete(), peers with nothing not at all; disconnects
// undo exactly what each connect did.
TEST(ChunkStatistics, ConnectAndDisconnectMaintainCounts) {
  Swarm swarm(10);
  PeerChunks* a = swarm.connect("1100000001");
  PeerChunks* b = swarm.connect("0110000011");
  PeerChunks* seeder = swarm.connect("1111111111");
  PeerChunks* empty = swarm.connect("0000000000");
  PeerChunks* c = swarm.connect("1000100001");

  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{2, 2, 1, 0, 1, 0, 0, 0, 1, 3}));
  EXPECT_EQ(swarm.stats.accounted(), 3u);
  EXPECT_EQ(swarm.stats.complete(), 1u);
  EXPECT_TRUE(a->using_counter() && b->using_counter() && c->using_counter() && seeder->using_counter());
  EXPECT_FALSE(empty->using_counter());

  swarm.stats.received_disconnect(seeder);
  EXPECT_EQ(swarm.stats.complete(), 0u);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{2, 2, 1, 0, 1, 0, 0, 0, 1, 3}));

  swarm.stats.received_disconnect(b);
  swarm.stats.received_disconnect(empty);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{2, 1, 0, 0, 1, 0, 0, 0, 0, 2}));
  EXPECT_EQ(swarm.stats.accounted(), 2u);
  EXPECT_FALSE(b->using_counter());

  swarm.stats.received_disconnect(a);
  swarm.stats.received_disconnect(c);
  EXPECT_EQ(counts(swarm.stats), std::vector<int>(10, 0));
  EXPECT_EQ(swarm.stats.accounted(), 0u);

  // A second disconnect of an uncounted peer changes nothing.
  swarm.stats.received_disconnect(a);
  EXPECT_EQ(swarm.stats.accounted(), 0u);
}

// A peer that connected with nothing is counted from its first have; its
// last missing have moves it from the counts to complete(), lowering every
// count by 1, and its disconnect then lowers complete() only.
TEST(ChunkStatistics, HavesCountAPeerAndCompletingMovesItToSeeders) {
  Swarm swarm(4);
  swarm.connect("1010");
  PeerChunks* pc = swarm.connect("0000");
  ASSERT_FALSE(pc->using_counter());

  swarm.have(pc, 2);
  EXPECT_TRUE(pc->using_counter());
  EXPECT_EQ(bits_of(*pc->bitfield()), "0010");
  EXPECT_EQ(swarm.stats.accounted(), 2u);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{1, 0, 2, 0}));

  swarm.have(pc, 0);
  swarm.have(pc, 3);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{2, 0, 2, 1}));

  swarm.have(pc, 1);
  EXPECT_EQ(bits_of(*pc->bitfield()), "1111");
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(swarm.stats.accounted(), 1u);
  EXPECT_EQ(swarm.stats.complete(), 1u);

  swarm.stats.received_disconnect(pc);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(swarm.stats.accounted(), 1u);
  EXPECT_EQ(swarm.stats.complete(), 0u);
}

// With 255 peers in the counts, further partial peers stay uncounted, on
// connect and on haves, until they complete and become seeders.
TEST(ChunkStatistics, PeersBeyondTheCountLimitAreCountedOnlyAsSeeders) {
  Swarm swarm(3);
  for (uint32_t i = 0; i != ChunkStatistics::max_accounted; ++i)
    swarm.connect("100");
  ASSERT_EQ(swarm.stats.accounted(), 255u);
  ASSERT_EQ(swarm.stats.rarity(0), 255);

  PeerChunks* partial = swarm.connect("010");
  PeerChunks* empty = swarm.connect("000");
  EXPECT_FALSE(partial->using_counter());

  swarm.have(empty, 1);
  EXPECT_FALSE(empty->using_counter());
  swarm.have(partial, 0);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(swarm.stats.accounted(), 255u);

  swarm.have(partial, 2);
  EXPECT_TRUE(partial->using_counter());
  EXPECT_EQ(swarm.stats.complete(), 1u);
  EXPECT_EQ(counts(swarm.stats), (std::vector<int>{255, 0, 0}));

  swarm.stats.received_disconnect(empty);
  swarm.stats.received_disconnect(partial);
  EXPECT_EQ(swarm.stats.complete(), 0u);
  EXPECT_EQ(swarm.stats.accounted(), 255u);
}

TEST(ChunkStatistics, InitializeAndClear) {
  ChunkStatistics stats;
  EXPECT_EQ(stats.data(), nullptr);

  stats.initialize(5);
  EXPECT_EQ(counts(stats), std::vector<int>(5, 0));
  ASSERT_NE(stats.data(), nullptr);

  stats.clear();
  EXPECT_TRUE(stats.empty());
  EXPECT_EQ(stats.data(), nullptr);
  stats.initialize(2);
  EXPECT_EQ(stats.size(), 2u);
}

TEST(ChunkStatistics, BrokenInvariantsThrowInternalErrors) {
  using vandrel::internal_error;

  {
    Swarm swarm(2);
    EXPECT_EQ(error_text<internal_error>([&] { swarm.stats.initialize(2); }),
              "ChunkStatistics::initialize(...) called on an initialized object.");

    PeerChunks* seeder = swarm.connect("11");
    EXPECT_EQ(error_text<internal_error>([&] { swarm.stats.received_connect(seeder); }),
              "ChunkStatistics::received_connect(...) pc->using_counter() == true.");
    EXPECT_EQ(error_text<internal_error>([&] { swarm.stats.clear(); }), "ChunkStatistics::clear() m_complete != 0.");
  }
  {
    // A peer with nothing that claims to be counted.
    Swarm swarm(2);
    PeerChunks* pc = swarm.add("00");
    pc->set_using_counter(true);
    EXPECT_EQ(error_text<internal_error>([&] { swarm.have(pc, 0); }),
              "ChunkStatistics::received_have_chunk(...) pc->using_counter() == true.");
  }
  {
    // A counted partial peer that the counts never took in.
    Swarm swarm(2);
    PeerChunks* pc = swarm.add("10");
    pc->set_using_counter(true);
    EXPECT_EQ(error_text<internal_error>([&] { swarm.stats.received_disconnect(pc); }),
              "ChunkStatistics::received_disconnect(...) m_accounted == 0.");

    pc->set_using_counter(true);
    EXPECT_EQ(error_text<internal_error>([&] { swarm.have(pc, 1); }),
              "ChunkStatistics::received_disconnect(...) m_accounted == 0.");
  }
}
