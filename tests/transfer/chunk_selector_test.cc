#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "transfer/chunk_fixture.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/exceptions.h"

using vandrel::ChunkSelector;
using vandrel::ChunkStatistics;
using vandrel::PeerChunks;

namespace {

constexpr uint32_t invalid = ChunkSelector::invalid_chunk;

// A download of completed.size() chunks, the given ones completed, with its
// statistics, selector and peers. Every chunk is of normal priority unless
// a test says otherwise.
struct Selection {
  explicit Selection(const std::string& completedBits) {
    set_bits(&completed, completedBits);
    stats.initialize(completed.size_bits());
    selector.initialize(&completed, &stats);
    selector.normal_priority().insert(0, completed.size_bits());
  }

  // A peer counted in the statistics.
  PeerChunks* connect(const std::string& bits) {
    PeerChunks* pc = add(bits);
    stats.received_connect(pc);
    return pc;
  }

  // A peer the statistics do not know.
  PeerChunks* add(const std::string& bits) {
    peers.push_back(make_peer(bits));
    return peers.back().get();
  }

  // Makes the selector usable with the scan starting at position, which
  // must be a wanted chunk: a chunk put back while there is no position
  // becomes the position.
  void start_at(uint32_t position) {
    selector.using_index(position);
    selector.not_using_index(position);
    selector.update_priorities();
  }

  // Chunks returned by find() for pc, each started at once, until none.
  std::vector<uint32_t> take_all(PeerChunks* pc) {
    std::vector<uint32_t> taken;
    for (uint32_t index; (index = selector.find(pc, false)) != invalid;) {
      taken.push_back(index);
      selector.using_index(index);
    }
    return taken;
  }

  vandrel::Bitfield completed;
  ChunkStatistics stats;
  ChunkSelector selector;
  std::vector<std::unique_ptr<PeerChunks>> peers;
};

}  // namespace

TEST(ChunkSelector, InitializeWantsEveryChunkNotCompleted) {
  Selection s("1011000001");

  EXPECT_EQ(bits_of(*s.selector.bitfield()), "0100111110");
  EXPECT_EQ(s.selector.bitfield()->size_set(), 6u);
  EXPECT_TRUE(s.selector.bitfield()->is_tail_cleared());
  EXPECT_EQ(s.selector.position(), invalid);
  EXPECT_EQ(s.selector.find(s.add("1111111111"), false), invalid);

  s.selector.cleanup();
  EXPECT_TRUE(s.selector.bitfield()->empty());
  EXPECT_EQ(s.selector.bitfield()->size_bits(), 0u);
}

TEST(ChunkSelector, UpdatePrioritiesSetsARandomPositionOnce) {
  Selection s("0000000000000");

  srandom(7);
  uint32_t expected = static_cast<uint32_t>(random()) % 13;
  srandom(7);
  s.selector.update_priorities();
  EXPECT_EQ(s.selector.position(), expected);

  s.selector.update_priorities();
  EXPECT_EQ(s.selector.position(), expected);

  Selection none("");
  none.selector.update_priorities();
  EXPECT_EQ(none.selector.position(), invalid);
}

// Each peer's candidates come out rarest first (by rarity layer: 1-2, then
// 3-6, then 7-14), in scan order within a layer; chunks the peer lacks or
// the download has are never offered.
TEST(ChunkSelector, FindsRarestFirstAmongPeersWithDifferentBitfields) {
  Selection s("00000000");
  PeerChunks* asker = s.connect("11110110");
  s.connect("10100111");
  s.connect("10100100");
  for (int i = 0; i != 4; ++i)
    s.connect("10001001");
  ASSERT_EQ(s.stats.rarity(0), 7);
  ASSERT_EQ(s.stats.rarity(2), 3);
  ASSERT_EQ(s.stats.rarity(5), 3);
  ASSERT_EQ(s.stats.rarity(6), 2);

  seed_steady_position(64);
  s.start_at(0);
  EXPECT_EQ(s.take_all(asker), (std::vector<uint32_t>{1, 3, 6, 2, 5, 0}));
}

TEST(ChunkSelector, FindScansFromThePositionAndWrapsAround) {
  Selection s("0000000000");
  PeerChunks* pc = s.add("0010000100");

  seed_steady_position(64);
  s.start_at(5);
  EXPECT_EQ(s.take_all(pc), (std::vector<uint32_t>{7, 2}));
}

// With no peer counted every rarity is 0: a peer queue (8 a layer) fills
// after 8 candidates, its ceiling drops to 0 and the scan ends, so the
// ninth chunk is found only by the refill after those 8 were started.
TEST(ChunkSelector, PeerQueueSaturatesAfterEightCandidates) {
  Selection s("00000000000000000000");
  PeerChunks* pc = s.add("11111111111111111110");

  seed_steady_position(64);
  s.start_at(0);
  EXPECT_EQ(s.selector.find(pc, false), 0u);
  EXPECT_EQ(pc->download_cache()->max_layer_size(), 8u);
  EXPECT_EQ(pc->download_cache()->ceiling(), 0u);
  s.selector.using_index(0);

  for (uint32_t i = 1; i != 8; ++i) {
    EXPECT_EQ(s.selector.find(pc, false), i);
    s.selector.using_index(i);
  }
  EXPECT_EQ(pc->download_cache()->ceiling(), 0u);
  EXPECT_EQ(s.selector.find(pc, false), 8u);
}

// Chunks 0-1 are normal priority, 4-5 high, the rest off. Rarities: chunk
// 6 is rarest (0), chunk 1 is 3, chunk 4 is 6, every other chunk 2. The
// scan starts at chunk 1.
TEST(ChunkSelector, HonoursPriorities) {
  struct Case {
    const char* peer;
    const char* completed;
    uint32_t expected;
  } cases[] = {
    {"10001000", "00000000", 4},        // high before a rarer normal chunk
    {"11000000", "00000000", 0},        // rarity before scan order
    {"10000010", "00000000", 0},        // off never picked, however rare
    {"00110011", "00000000", invalid},  // only off chunks
    {"00001100", "00001100", invalid},  // only completed chunks
    {"01000100", "00000100", 1},        // high completed, normal left
  };

  for (const Case& c : cases) {
    Selection s(c.completed);
    s.selector.normal_priority().clear();
    s.selector.normal_priority().insert(0, 2);
    s.selector.high_priority().insert(4, 6);

    s.connect("11111101");
    s.connect("11111101");
    s.connect("01000000");
    for (int i = 0; i != 4; ++i)
      s.connect("00001000");
    PeerChunks* pc = s.add(c.peer);

    seed_steady_position(64);
    s.start_at(1);
    EXPECT_EQ(s.selector.find(pc, false), c.expected) << "peer " << c.peer << " completed " << c.completed;
  }
}

TEST(ChunkSelector, ChunkInUseIsNotFoundUntilReleased) {
  Selection s("000000");
  PeerChunks* pc = s.add("000100");

  seed_steady_position(64);
  s.start_at(0);
  ASSERT_EQ(s.selector.find(pc, false), 3u);
  s.selector.using_index(3);
  EXPECT_EQ(s.selector.find(pc, false), invalid);

  s.selector.not_using_index(3);
  EXPECT_EQ(s.selector.find(pc, false), 3u);
}

// Seeders draw from one shared queue, so two seeders asking in turn get
// different chunks before either is started.
TEST(ChunkSelector, SeedersShareOneQueue) {
  Selection s("0000");
  PeerChunks* first = s.connect("1111");
  PeerChunks* second = s.connect("1111");

  seed_steady_position(64);
  s.start_at(0);
  EXPECT_EQ(s.selector.find(first, false), 0u);
  EXPECT_EQ(s.selector.find(second, false), 1u);
  EXPECT_FALSE(first->download_cache()->is_enabled());
}

// One draw in 64 moves the scan to a random chunk: the next draw decides
// where.
TEST(ChunkSelector, FindRepositionsWhenTheDrawIsAMultipleOf64) {
  Selection s("0000000000000000000000000000000000000");
  PeerChunks* pc = s.add("1111111111111111111111111111111111110");
  s.start_at(0);

  unsigned int seed = 1;
  uint32_t expected = 0;
  for (;; ++seed) {
    srandom(seed);
    if ((random() & 63) == 0 && (expected = static_cast<uint32_t>(random()) % 37) != 0 && expected != 36)
      break;
  }

  srandom(seed);
  EXPECT_EQ(s.selector.find(pc, false), expected);
  EXPECT_EQ(s.selector.position(), expected);
}

TEST(ChunkSelector, ReceivedHaveTellsWhetherThePeerBecameInteresting) {
  Selection s("00100000");
  s.selector.normal_priority().clear();
  s.selector.normal_priority().insert(0, 6);
  PeerChunks* pc = s.add("11000000");
  seed_steady_position(64);
  s.start_at(0);

  struct Case {
    uint32_t index;
    bool interesting;
  } cases[] = {{2, false}, {6, false}, {3, true}};

  for (const Case& c : cases) {
    pc->bitfield()->set(c.index);
    EXPECT_EQ(s.selector.received_have_chunk(pc, c.index), c.interesting) << "chunk " << c.index;
    EXPECT_FALSE(pc->download_cache()->is_enabled());
  }
}

// A have for a chunk rarer than the candidates left in the peer's queue
// joins the queue below them and is found next.
TEST(ChunkSelector, ReceivedHaveAddsARareChunkToThePeerQueue) {
  Selection s("00000000");
  for (int i = 0; i != 3; ++i)
    s.connect("01100000");
  PeerChunks* pc = s.add("01100000");

  seed_steady_position(64);
  s.start_at(0);
  ASSERT_EQ(s.selector.find(pc, false), 1u);
  s.selector.using_index(1);

  s.stats.received_have_chunk(pc, 6, 16384);
  EXPECT_TRUE(s.selector.received_have_chunk(pc, 6));
  EXPECT_EQ(s.take_all(pc), (std::vector<uint32_t>{6, 2}));
}

TEST(ChunkSelector, NotUsingIndexSetsAMissingPosition) {
  Selection s("0000000000");
  s.selector.using_index(6);
  s.selector.not_using_index(6);
  EXPECT_EQ(s.selector.position(), 6u);

  s.selector.using_index(2);
  s.selector.not_using_index(2);
  EXPECT_EQ(s.selector.position(), 6u);
}

TEST(ChunkSelector, BrokenInvariantsThrowInternalErrors) {
  using vandrel::internal_error;
  Selection s("0100");

  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
    {[&] { s.selector.using_index(4); }, "ChunkSelector::select_index(...) index out of range."},
    {[&] { s.selector.using_index(1); }, "ChunkSelector::select_index(...) index already set."},
    {[&] { s.selector.not_using_index(4); }, "ChunkSelector::deselect_index(...) index out of range."},
    {[&] { s.selector.not_using_index(0); }, "ChunkSelector::deselect_index(...) index already unset."},
  };

  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>(c.call), c.message);
}
