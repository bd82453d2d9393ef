/*
 * Checks how a chunk is cut into blocks and how a block's transfers pass from queued to leading,
 * following, erased or finished. No data moves: a test gets transfers from insert() or
 * start_transfer(), fakes progress with set_position() and reads the result back from the Block
 * and its BlockList. A test hands its transfers back through Block::release(), except those the
 * block keeps for itself, namely erased ones and the leader of a finished block. The table of
 * misuses at the end drives one shared body, which compares the exact text of the internal_error.
 */
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "transfer/block_list.h"
#include "transfer/transfer_fixture.h"
#include "vandrel/exceptions.h"

using vandrel::Block;
using vandrel::BlockList;
using vandrel::BlockTransfer;
using vandrel::internal_error;
using vandrel::Piece;

namespace {

// The 40000-byte chunks used below therefore have three blocks: two of 16384 bytes and a last one
// of 40000 - 32768 = 7232.
constexpr uint32_t block_length = 16384;

struct Geometry {
  uint32_t chunkLength;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // offset, length
};

class BlockListGeometry : public ::testing::TestWithParam<Geometry> {};

// The chunk index is 9 rather than 0 so that a block that lost its index would show up.
TEST_P(BlockListGeometry, CutsTheChunkIntoBlocksWithTheRemainderLast) {
  BlockList list(Piece(9, 0, GetParam().chunkLength), block_length);

  // Has to stop the test on a mismatch, because the loop indexes the expected blocks by the list's
  // own size.
  ASSERT_EQ(list.size(), GetParam().blocks.size());

  for (size_t i = 0; i != list.size(); ++i) {
    EXPECT_EQ(list[i].piece(), Piece(9, GetParam().blocks[i].first, GetParam().blocks[i].second)) << "block " << i;
    EXPECT_EQ(list[i].parent(), &list);
  }
}

// 32768 is an exact multiple and must not gain an empty third block; 16384 and 1 give a single
// block, full or short.
INSTANTIATE_TEST_SUITE_P(Chunks, BlockListGeometry,
                         ::testing::Values(Geometry{40000, {{0, 16384}, {16384, 16384}, {32768, 7232}}},
                                           Geometry{32768, {{0, 16384}, {16384, 16384}}}, Geometry{16384, {{0, 16384}}},
                                           Geometry{1, {{0, 1}}}));

TEST(BlockList, RefusesAChunkOfNoBytes) {
  EXPECT_EQ(error_text<internal_error>([] { BlockList(Piece(0, 0, 0), block_length); }),
            "BlockList::BlockList(...) received zero length piece.");
}

// The leader of a block gives up mid-way; the non-leaders are at the given
// positions, and one more peer's data was found to differ.
struct Election {
  // Bytes received by each non-leader, in the order they join the block.
  std::vector<uint32_t> positions;
  // An index into positions, not into the peers of the test.
  int leader;  // the non-leader that takes over, -1 for none
};

class BlockElection : public ::testing::TestWithParam<Election> {};

TEST_P(BlockElection, TheNonLeaderWithTheMostBytesTakesOver) {
  const std::vector<uint32_t>& positions = GetParam().positions;
  // Two peers come on top of the non-leaders: peers[0] leads and peers[1] sends the differing
  // data, so non-leader i is peers[i + 2].
  Peers peers(positions.size() + 2);
  BlockList list(Piece(0, 0, 40000), block_length);
  Block* block = &list[0];

  BlockTransfer* leader = start_transfer(block, peers[0]);
  leader->set_position(5000);

  // The first transfer already leads, so this one follows; transfer_dissimilar() throws for a
  // leader.
  BlockTransfer* dissimilar = start_transfer(block, peers[1]);
  block->transfer_dissimilar(dissimilar);
  EXPECT_TRUE(dissimilar->is_erased());
  EXPECT_FALSE(dissimilar->is_valid());

  std::vector<BlockTransfer*> others;
  for (size_t i = 0; i != positions.size(); ++i) {
    // These join after the erased transfer, so finding that one at the back later is not just the
    // order of arrival.
    others.push_back(block->insert(peers[i + 2]));
    EXPECT_FALSE(block->transfering(others.back())) << "a later peer must not lead";
    EXPECT_TRUE(others.back()->is_not_leader());
    others.back()->set_position(positions[i]);
  }

  // Releasing the leader is what triggers the election. With 1000, 3000 and 2000 bytes, others[1]
  // takes over.
  Block::release(leader);

  // With nobody to elect, the block has already let go of the erased transfer, so the dissimilar
  // pointer is not used on this branch.
  if (GetParam().leader == -1) {
    EXPECT_EQ(block->leader(), nullptr);
    EXPECT_TRUE(block->transfers()->empty()) << "the erased transfer goes with the last leader";
  } else {
    EXPECT_EQ(block->leader(), others[GetParam().leader]);
    EXPECT_TRUE(others[GetParam().leader]->is_leader());
    EXPECT_EQ(block->transfers()->back(), dissimilar) << "erased transfers are gathered behind the others";
  }

  // Includes the newly elected leader, whose release may elect yet another. The erased transfer is
  // left out because the block drops it itself.
  for (BlockTransfer* transfer : others)
    Block::release(transfer);
}

// Covers no candidate at all, a clear winner, a tie that goes to the earlier transfer, and a lone
// candidate that wins with 0 bytes.
INSTANTIATE_TEST_SUITE_P(Positions, BlockElection,
                         ::testing::Values(Election{{}, -1}, Election{{1000, 3000, 2000}, 1}, Election{{3000, 3000}, 0},
                                           Election{{0}, 0}));

TEST(Block, CompletingTheLeaderDropsEveryOtherTransfer) {
  CancelRecorder cancels;
  Peers peers(4);
  // Declared after the peers so that it is destroyed before them: its finished block still holds a
  // transfer of peers[0] at the end.
  BlockList list(Piece(0, 0, 40000), block_length);
  // The short last block, which is why 7232 bytes finish it.
  Block* block = &list[2];

  BlockTransfer* leader = start_transfer(block, peers[0]);
  BlockTransfer* follower = start_transfer(block, peers[1]);
  BlockTransfer* queued = block->insert(peers[2]);
  BlockTransfer* dissimilar = start_transfer(block, peers[3]);
  block->transfer_dissimilar(dissimilar);

  leader->set_position(7232);
  // completed() returns whether the whole chunk is done, not just this block.
  EXPECT_FALSE(block->completed(leader)) << "one block of three";

  EXPECT_TRUE(block->is_finished());
  EXPECT_EQ(list.finished(), 1u);
  EXPECT_EQ(list.finished_bytes(), 7232u);
  EXPECT_EQ(block->size_not_stalled(), 0u);
  EXPECT_EQ(leader->stall(), BlockTransfer::stall_completed);
  EXPECT_FALSE(leader->is_valid());
  EXPECT_TRUE(block->queued()->empty());
  EXPECT_EQ(*block->transfers(), std::vector<BlockTransfer*>{leader});

  // The connections are told to withdraw the live requests; the one whose
  // data differed is no longer asked for.
  EXPECT_EQ(cancels.canceled(), (std::vector<BlockTransfer*>{queued, follower}));
  EXPECT_FALSE(queued->is_valid());
  EXPECT_FALSE(follower->is_valid());
  // The block dropped the erased transfer on completion, so this peer's count is back to 0 without
  // a release from the test.
  EXPECT_EQ(peers[3]->transfer_counter(), 0u);

  // Their request lists release them later; the leader stays with the block.
  Block::release(queued);
  Block::release(follower);
  EXPECT_EQ(peers[0]->transfer_counter(), 1u);
}

TEST(Block, CompletingTheLastBlockFinishesTheChunk) {
  Peers peers(1);
  BlockList list(Piece(0, 0, 32768), block_length);

  for (size_t i = 0; i != list.size(); ++i) {
    BlockTransfer* transfer = start_transfer(&list[i], peers[0]);
    transfer->set_position(block_length);
    // Only the second of the two blocks completes the chunk, so the result is false for i = 0 and
    // true for i = 1.
    EXPECT_EQ(list[i].completed(transfer), i == 1) << "block " << i;
  }

  EXPECT_EQ(list.finished_bytes(), 32768u);
}

TEST(Block, OnlyTheFirstStallOfATransferCounts) {
  Peers peers(2);
  BlockList list(Piece(0, 0, 40000), block_length);
  Block* block = &list[0];

  BlockTransfer* first = block->insert(peers[0]);
  BlockTransfer* second = start_transfer(block, peers[1]);
  // A queued transfer counts as not stalled just like a started one.
  EXPECT_EQ(block->size_not_stalled(), 2u);

  // The first call lowers the block's count from 2 to 1; the second only raises the transfer's own
  // stall count to 2.
  Block::stalled(first);
  Block::stalled(first);
  EXPECT_EQ(first->stall(), 2u);
  EXPECT_EQ(block->size_not_stalled(), 1u);

  // A stalled transfer leaving does not lower the count again.
  Block::release(first);
  EXPECT_EQ(block->size_not_stalled(), 1u);
  // This one never stalled, so its release does lower the count, from 1 to 0.
  Block::release(second);
  EXPECT_EQ(block->size_not_stalled(), 0u);
  EXPECT_EQ(block->size_all(), 0u);
}

TEST(Block, ADummyOnlyCountsItsPeer) {
  Peers peers(1);
  BlockTransfer* dummy = new BlockTransfer;

  // Ties the transfer to a peer but to no block, so it reads as erased and invalid while still
  // counting for the peer.
  Block::create_dummy(dummy, peers[0], Piece(3, 100, 200));
  EXPECT_FALSE(dummy->is_valid());
  EXPECT_TRUE(dummy->is_erased());
  EXPECT_EQ(dummy->failed_index(), -1);
  EXPECT_EQ(peers[0]->transfer_counter(), 1u);

  Block::stalled(dummy);
  EXPECT_EQ(dummy->stall(), 0u) << "a detached transfer counts no stall";
  Block::release(dummy);
}

// The three blocks of a 40000-byte chunk and two peers; held are the
// transfers a request list would hold, released after the case.
struct Misuse {
  // Also serves as the test name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Puts into held only what the test itself must release.
  std::function<void(BlockList&, Peers&, std::vector<BlockTransfer*>&)> setup;
  std::function<void(BlockList&, std::vector<BlockTransfer*>&)> action;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Misuse;
// otherwise a failure would print the struct's raw bytes.
void
PrintTo(const Misuse& misuse, std::ostream* os) {
  *os << misuse.name;
}

class BlockMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(BlockMisuse, ThrowsInternalError) {
  Peers peers(2);
  BlockList list(Piece(0, 0, 40000), block_length);
  std::vector<BlockTransfer*> held;

  // Runs outside error_text(), so an exception from the setup fails the case instead of passing
  // for the expected one.
  GetParam().setup(list, peers, held);
  EXPECT_EQ(error_text<internal_error>([&] { GetParam().action(list, held); }), GetParam().message);

  for (BlockTransfer* transfer : held) {
    // Some cases leave a transfer with all 16384 bytes, and erase() refuses a finished transfer;
    // going back to 0 lets it be released.
    transfer->set_position(0);
    Block::release(transfer);
  }
}

// A transfer without a block, for the cases that hand a detached one to a Block method.
BlockTransfer*
dummy_for(Peers& peers) {
  BlockTransfer* dummy = new BlockTransfer;
  Block::create_dummy(dummy, peers[0], Piece(0, 0, block_length));
  return dummy;
}

// Only the first error thrown is seen, so a setup must get past the other checks of the called
// method to reach the one it names.
const Misuse misuses[] = {
  {"InsertTwice", [](BlockList& l, Peers& p, auto& held) { held.push_back(l[0].insert(p[0])); },
   [](BlockList& l, auto& held) { l[0].insert(held[0]->peer_info()); },
   "Block::insert(...) find_queued(peerInfo) || find_transfer(peerInfo)."},
  {"TransferingDetached", [](BlockList&, Peers& p, auto& held) { held.push_back(dummy_for(p)); },
   [](BlockList& l, auto& held) { l[0].transfering(held[0]); }, "Block::transfering(...) transfer->block() == NULL."},
  {"TransferingTwice", [](BlockList& l, Peers& p, auto& held) { held.push_back(start_transfer(&l[0], p[0])); },
   [](BlockList& l, auto& held) { l[0].transfering(held[0]); }, "Block::transfering(...) not queued."},
  {"ChangeToTheLeader", [](BlockList& l, Peers& p, auto& held) { held.push_back(start_transfer(&l[0], p[0])); },
   [](BlockList& l, auto& held) { l[0].change_leader(held[0]); }, "Block::change_leader(...) m_leader == transfer."},
  {"ChangeFinished",
   [](BlockList& l, Peers& p, auto& held) {
     held.push_back(start_transfer(&l[0], p[0]));
     // The second transfer is not the leader, so the change cannot be refused for the reason
     // ChangeToTheLeader covers.
     held.push_back(start_transfer(&l[0], p[1]));
     held[0]->set_position(block_length);
   },
   [](BlockList& l, auto& held) { l[0].change_leader(held[1]); }, "Block::change_leader(...) is_finished()."},
  {"FailedLeaderUnfinished", [](BlockList&, Peers&, auto&) {}, [](BlockList& l, auto&) { l[0].failed_leader(); },
   "Block::failed_leader(...) !is_finished()."},
  {"DissimilarLeader", [](BlockList& l, Peers& p, auto& held) { held.push_back(start_transfer(&l[0], p[0])); },
   [](BlockList& l, auto& held) { l[0].transfer_dissimilar(held[0]); },
   "Block::transfer_dissimilar(...) transfer is the leader."},
  {"CompletedDetached", [](BlockList&, Peers& p, auto& held) { held.push_back(dummy_for(p)); },
   [](BlockList& l, auto& held) { l[0].completed(held[0]); }, "Block::completed(...) transfer->block() == NULL."},
  {"CompletedQueued", [](BlockList& l, Peers& p, auto& held) { held.push_back(l[0].insert(p[0])); },
   [](BlockList& l, auto& held) { l[0].completed(held[0]); }, "Block::completed(...) transfer is not the leader."},
  {"CompletedUnfinished", [](BlockList& l, Peers& p, auto& held) { held.push_back(start_transfer(&l[0], p[0])); },
   [](BlockList& l, auto& held) { l[0].completed(held[0]); }, "Block::completed(...) !is_finished()."},
  {"CompletedOtherLeader",
   [](BlockList& l, Peers& p, auto& held) {
     held.push_back(start_transfer(&l[0], p[0]));
     // Leads block 1, and block 0 is finished, so the one thing wrong is that this transfer leads
     // a different block.
     held.push_back(start_transfer(&l[1], p[0]));
     held[0]->set_position(block_length);
   },
   [](BlockList& l, auto& held) { l[0].completed(held[1]); }, "Block::completed(...) transfer != m_leader."},
  {"CompletedTooMany",
   [](BlockList& l, Peers& p, auto& held) {
     held.push_back(start_transfer(&l[0], p[0]));
     held[0]->set_position(block_length);
     // All three blocks already count as finished, so completing block 0 would make a fourth.
     l.set_finished(3);
   },
   [](BlockList& l, auto& held) { l[0].completed(held[0]); }, "Block::completed(...) Finished blocks too large."},
  {"EraseErased",
   [](BlockList& l, Peers& p, auto& held) {
     held.push_back(start_transfer(&l[0], p[0]));
     // Not added to held: an erased transfer stays with the block, which drops it when the last
     // leader is released.
     l[0].transfer_dissimilar(start_transfer(&l[0], p[1]));
   },
   [](BlockList& l, auto&) { l[0].erase(l[0].transfers()->back()); }, "Block::erase(...) transfer already erased."},
  {"EraseFinished",
   [](BlockList& l, Peers& p, auto& held) {
     held.push_back(start_transfer(&l[0], p[0]));
     held[0]->set_position(block_length);
   },
   [](BlockList& l, auto& held) { l[0].erase(held[0]); }, "Block::erase(...) Transfer is finished."},
  {"EraseElsewhere", [](BlockList& l, Peers& p, auto& held) { held.push_back(l[1].insert(p[0])); },
   [](BlockList& l, auto& held) { l[0].erase(held[0]); }, "Block::erase(...) Could not find transfer."},
  {"InvalidateLeader", [](BlockList& l, Peers& p, auto& held) { held.push_back(start_transfer(&l[0], p[0])); },
   [](BlockList& l, auto& held) { l[0].invalidate_transfer(held[0]); },
   "Block::invalidate_transfer(...) transfer == m_leader."},
  {"StalledWithNoneActive", [](BlockList& l, Peers& p, auto& held) { held.push_back(l[1].insert(p[0])); },
   [](BlockList& l, auto& held) { l[0].stalled_transfer(held[0]); }, "Block::stalled(...) m_notStalled == 0."},
};

// Names each case after its row, as in Cases/BlockMisuse.ThrowsInternalError/InsertTwice, so a
// single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, BlockMisuse, ::testing::ValuesIn(misuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) { return info.param.name; });

}  // namespace
