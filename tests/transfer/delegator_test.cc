/*
 * Checks which block the delegator hands to an asking peer: from a new chunk or one in transfer,
 * free, stalled or already requested by others. The fixture stands in for the chunk selector with
 * two vectors, so a test decides what can be started by filling m_high and m_normal before it
 * asks. Transfers from delegate() and take() go into m_held, and the destructor releases what is
 * left there. A test that releases or finishes a transfer itself must therefore also take it out
 * of m_held, or it would be released twice.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "transfer/block_list.h"
#include "transfer/chunk_fixture.h"
#include "transfer/chunk_selector.h"
#include "transfer/delegator.h"
#include "transfer/transfer_fixture.h"

using vandrel::Block;
using vandrel::BlockList;
using vandrel::BlockTransfer;
using vandrel::ChunkSelector;
using vandrel::Delegator;
using vandrel::PeerChunks;
using vandrel::Piece;

namespace {

// Two full blocks of 16384 bytes and a third of 7232; the tests count on exactly three blocks, at
// offsets 0, 16384 and 32768.
constexpr uint32_t chunk_length = 40000;

// A delegator over chunks of 40000 bytes whose chunk selector offers the
// chunks listed, high- and normal-priority, in order, to peers that have
// them. The transfers handed out are held as request lists hold them and
// released at the end.
class DelegatorTest : public ::testing::Test {
protected:
  DelegatorTest() {
    // The vectors are looked up when the delegator asks, so offers may be changed between two
    // calls.
    m_delegator.slot_chunk_find() = [this](PeerChunks* pc, bool high) { return offer(pc, high ? &m_high : &m_normal); };
    m_delegator.slot_chunk_size() = [](uint32_t) { return chunk_length; };
  }

  ~DelegatorTest() override {
    // This body runs before the members are destroyed, so the transfers are released while the
    // delegator and the peers still exist.
    for (BlockTransfer* transfer : m_held)
      Block::release(transfer);
  }

  // Peer i with the chunks set in bits.
  PeerChunks* peer(size_t i, const std::string& bits) {
    // Growing the vector moves only the owning pointers, so the raw pointers returned earlier stay
    // valid.
    m_chunks.push_back(make_peer(bits));
    m_chunks.back()->set_peer_info(m_peers[i]);
    return m_chunks.back().get();
  }

  // The next transfer for pc, held; null when there is none.
  BlockTransfer* delegate(PeerChunks* pc, int affinity = -1) {
    BlockTransfer* transfer = m_delegator.delegate(pc, affinity);
    if (transfer != nullptr)
      m_held.push_back(transfer);
    return transfer;
  }

  // Peer i requests block b of chunk index, which is in transfer.
  BlockTransfer* take(size_t i, uint32_t index, uint32_t b) {
    // The result of find() is not checked: the chunk must already be in transfer. Inserting
    // directly goes round the delegator's choice, so a test can set up holders that it would not
    // hand out itself.
    BlockList* list = *m_delegator.transfer_list()->find(index);
    m_held.push_back((*list)[b].insert(m_peers[i]));
    return m_held.back();
  }

  // Starts chunk index at the priority, as delegated to peer i.
  void start(uint32_t index, int32_t priority, size_t i, const std::string& bits) {
    (priority == BlockList::priority_high ? m_high : m_normal).push_back(index);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_NE(delegate(peer(i, bits)), nullptr);
    ASSERT_EQ(m_held.back()->index(), index);
  }

  static uint32_t offer(PeerChunks* pc, std::vector<uint32_t>* offers) {
    for (auto itr = offers->begin(); itr != offers->end(); ++itr)
      if (pc->bitfield()->get(*itr)) {
        // The index is copied first because erase() invalidates the iterator. An offer is used up
        // once taken, so the same chunk is not started twice.
        uint32_t index = *itr;
        offers->erase(itr);
        return index;
      }
    return ChunkSelector::invalid_chunk;
  }

  // Declared first and so destroyed last: its check that no transfer refers to a peer runs after
  // the delegator is gone.
  Peers m_peers{8};
  std::vector<std::unique_ptr<PeerChunks>> m_chunks;
  std::vector<uint32_t> m_high;
  std::vector<uint32_t> m_normal;
  Delegator m_delegator;
  std::vector<BlockTransfer*> m_held;
};

TEST_F(DelegatorTest, ANewChunkIsHandedOutIn16KiBBlocks) {
  PeerChunks* pc = peer(0, "0001000000");
  m_normal = {3};

  std::vector<Piece> pieces;
  // The first call names no chunk, the later ones ask to go on with chunk 3. The loop ends because
  // the three blocks are out, nothing else is on offer and the endgame is off.
  for (BlockTransfer* transfer; (transfer = delegate(pc, pieces.empty() ? -1 : 3)) != nullptr;)
    pieces.push_back(transfer->piece());

  EXPECT_EQ(pieces, (std::vector<Piece>{Piece(3, 0, 16384), Piece(3, 16384, 16384), Piece(3, 32768, 7232)}));

  BlockList* list = *m_delegator.transfer_list()->begin();
  EXPECT_EQ(list->piece(), Piece(3, 0, chunk_length));
  EXPECT_EQ(list->priority(), BlockList::priority_normal);
  // The peer has one chunk of ten, so it is no seeder.
  EXPECT_FALSE(list->by_seeder());
  EXPECT_EQ(m_peers[0]->transfer_counter(), 3u);
}

// Chunk 7 is in transfer at a priority, its first block taken by another
// peer; the asking peer has chunks 3, 5 and 7.
struct Preference {
  const char* name;
  // Given as a plain number and compared with BlockList's priorities in start().
  int32_t priority;
  int affinity;
  // The chunks on offer once chunk 7 has been started.
  std::vector<uint32_t> high, normal;
  Piece expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes.
void
PrintTo(const Preference& c, std::ostream* os) {
  *os << c.name;
}

class DelegatorPreference : public DelegatorTest, public ::testing::WithParamInterface<Preference> {};

// The cases pin this order: the affinity chunk, high priority in transfer, new high, normal in
// transfer, new normal.
TEST_P(DelegatorPreference, ChunksInTransferComeFirst) {
  start(7, GetParam().priority, 1, "0000000100");
  m_high = GetParam().high;
  m_normal = GetParam().normal;

  BlockTransfer* transfer = delegate(peer(0, "0001010100"), GetParam().affinity);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->piece(), GetParam().expected);
}

// Block 0 of chunk 7 is taken, so going on with that chunk gives offset 16384, while a new chunk
// begins at offset 0.
INSTANTIATE_TEST_SUITE_P(
  Cases, DelegatorPreference,
  ::testing::Values(Preference{"AffinityOverARarerChunk", 1, 7, {3}, {5}, Piece(7, 16384, 16384)},
                    Preference{"NewHighBeforeNormalInTransfer", 1, -1, {3}, {5}, Piece(3, 0, 16384)},
                    Preference{"HighInTransferBeforeNewHigh", 2, -1, {3}, {5}, Piece(7, 16384, 16384)},
                    Preference{"NormalInTransferBeforeNewNormal", 1, -1, {}, {5}, Piece(7, 16384, 16384)}),
  [](const ::testing::TestParamInfo<Preference>& info) { return info.param.name; });

// Peer 1 holds the blocks of chunk 7 listed, stalled or not; peer 0 asks
// outside the endgame.
struct Stalls {
  const char* name;
  std::vector<int> held;  // per block: 0 free, 1 active, 2 stalled
  int expected;           // block handed to peer 0, -1 for none
};

void
PrintTo(const Stalls& c, std::ostream* os) {
  *os << c.name;
}

class DelegatorStalls : public DelegatorTest, public ::testing::WithParamInterface<Stalls> {};

TEST_P(DelegatorStalls, OnlyStalledOrFreeBlocksAreHandedOut) {
  // Needed only to bring chunk 7 into transfer; its first request is released again so that the
  // three blocks begin free.
  start(7, BlockList::priority_normal, 1, "0000000100");
  Block::release(m_held.back());
  m_held.clear();

  for (uint32_t b = 0; b != 3; ++b)
    if (GetParam().held[b] != 0) {
      BlockTransfer* transfer = take(1, 7, b);
      if (GetParam().held[b] == 2)
        Block::stalled(transfer);
    }

  // Peer 0 has only chunk 7 and nothing is on offer, so null means that no block of it could be
  // given.
  BlockTransfer* transfer = delegate(peer(0, "0000000100"));

  if (GetParam().expected == -1) {
    EXPECT_EQ(transfer, nullptr);
  } else {
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->piece().offset(), uint32_t(GetParam().expected) * 16384);
  }
}

// In the last case the stalled block 0 comes first in the chunk, yet the free block 2 is given, at
// offset 32768.
INSTANTIATE_TEST_SUITE_P(Cases, DelegatorStalls,
                         ::testing::Values(Stalls{"AllActive", {1, 1, 1}, -1},
                                           Stalls{"StalledHandedOver", {1, 2, 1}, 1},
                                           Stalls{"FreeBeforeStalled", {2, 1, 0}, 2}),
                         [](const ::testing::TestParamInfo<Stalls>& info) { return info.param.name; });

// Every block of chunk 7 is requested by the peers listed; peer 0 asks.
struct Endgame {
  const char* name;
  std::vector<std::vector<size_t>> holders;  // per block
  int expected;                              // -1 for none
};

void
PrintTo(const Endgame& c, std::ostream* os) {
  *os << c.name;
}

class DelegatorEndgame : public DelegatorTest, public ::testing::WithParamInterface<Endgame> {};

TEST_P(DelegatorEndgame, DuplicatesTheLeastRequestedBlockOfOthers) {
  // Peer 7 is a holder in none of the cases, so after the release the request counts are exactly
  // those listed.
  start(7, BlockList::priority_normal, 7, "0000000100");
  Block::release(m_held.back());
  m_held.clear();

  for (uint32_t b = 0; b != 3; ++b)
    for (size_t i : GetParam().holders[b])
      take(i, 7, b);

  PeerChunks* pc = peer(0, "0000000100");
  EXPECT_EQ(delegate(pc), nullptr) << "nothing is duplicated outside the endgame";

  m_delegator.set_aggressive(true);
  BlockTransfer* transfer = delegate(pc);

  if (GetParam().expected == -1) {
    EXPECT_EQ(transfer, nullptr);
  } else {
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->piece().offset(), uint32_t(GetParam().expected) * 16384);
  }
}

// The first case has 2, 1 and 2 requests, so block 1 is duplicated. In the second, block 2 has the
// fewest but is peer 0's own, leaving block 1 with two against three.
INSTANTIATE_TEST_SUITE_P(
  Cases, DelegatorEndgame,
  ::testing::Values(Endgame{"FewestActive", {{1, 2}, {3}, {4, 5}}, 1},
                    Endgame{"NeverItsOwn", {{1, 2, 3}, {4, 5}, {0}}, 1},
                    Endgame{"AtMostFiveActive", {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}, -1}),
  [](const ::testing::TestParamInfo<Endgame>& info) { return info.param.name; });

TEST_F(DelegatorTest, ThePeerThatLedAFailedChunkMayFetchItAgain) {
  PeerChunks* pc = peer(0, "0001000000");
  m_normal = {3};

  for (BlockTransfer* transfer; (transfer = delegate(pc, 3)) != nullptr;) {
    // The finished transfer stays with its block as leader, so the fixture must not release it.
    m_held.pop_back();
    transfer->block()->transfering(transfer);
    transfer->set_position(transfer->piece().length());
    m_delegator.transfer_list()->finished(transfer);
  }

  // The chunk failed its hash: every block is downloaded again.
  BlockList* list = *m_delegator.transfer_list()->find(3);
  // The state after a failed hash is set up by hand here, without going through hash_failed().
  list->set_finished(0);
  for (Block& block : *list)
    block.failed_leader();

  BlockTransfer* again = delegate(pc, 3);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->piece(), Piece(3, 0, 16384));
  m_delegator.transfer_list()->clear();
}

TEST_F(DelegatorTest, SeedersContinueChunksStartedForSeeders) {
  start(2, BlockList::priority_normal, 1, "0110");
  // Chunk 2 still has free blocks and peer 2 has that chunk, but a seeder starts chunk 1 instead
  // of joining a chunk begun by a non-seeder.
  start(1, BlockList::priority_normal, 2, "1111");
  EXPECT_FALSE((*m_delegator.transfer_list()->find(2))->by_seeder());
  EXPECT_TRUE((*m_delegator.transfer_list()->find(1))->by_seeder());

  // Both askers have chunks 1 and 2, and both chunks have block 1 free, so only the seeder mark
  // decides.
  BlockTransfer* seeder = delegate(peer(0, "1111"));
  ASSERT_NE(seeder, nullptr);
  EXPECT_EQ(seeder->piece(), Piece(1, 16384, 16384));

  BlockTransfer* leecher = delegate(peer(3, "0110"));
  ASSERT_NE(leecher, nullptr);
  EXPECT_EQ(leecher->piece(), Piece(2, 16384, 16384));
}

}  // namespace
