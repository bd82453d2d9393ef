/*
 * Runs the request lists of two peers against one shared delegator, with a vector of chunk numbers
 * in place of the chunk selector. A request goes out through delegate(), is matched to arriving
 * data by downloading(), and ends with finished() when the data counts or skipped() when it is
 * thrown away. Between those calls the list has a current transfer, and another downloading()
 * throws. The tests watch the list's queues together with the blocks and the peers' transfer
 * counters. Requests still out are cleared before a test ends, since Peers expects its counters at
 * zero.
 */
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "transfer/block_list.h"
#include "transfer/chunk_fixture.h"
#include "transfer/chunk_selector.h"
#include "transfer/delegator.h"
#include "transfer/request_list.h"
#include "transfer/transfer_fixture.h"
#include "vandrel/exceptions.h"

using vandrel::Block;
using vandrel::BlockList;
using vandrel::BlockTransfer;
using vandrel::ChunkSelector;
using vandrel::communication_error;
using vandrel::Delegator;
using vandrel::internal_error;
using vandrel::PeerChunks;
using vandrel::Piece;
using vandrel::RequestList;

namespace {

constexpr uint32_t chunk_length = 40000;

// The blocks of chunk 4, which is offered first: 16384 + 16384 + 7232 = 40000 bytes.
const Piece block0(4, 0, 16384);
const Piece block1(4, 16384, 16384);
const Piece block2(4, 32768, 7232);

// A download of chunks of 40000 bytes whose selector offers the chunks
// listed in order, and the request lists of two peers that have chunks 4
// and 5.
class RequestListTest : public ::testing::Test {
protected:
  RequestListTest() {
    // The peer is ignored because both have the chunks on offer. Nothing is offered at high
    // priority, and an offer is removed once given, so chunk 4 is started once and chunk 5 comes
    // next.
    m_delegator.slot_chunk_find() = [this](PeerChunks*, bool high) {
      if (high || m_offers.empty())
        return ChunkSelector::invalid_chunk;
      uint32_t index = m_offers.front();
      m_offers.erase(m_offers.begin());
      return index;
    };
    m_delegator.slot_chunk_size() = [](uint32_t) { return chunk_length; };
    // Completion is only noted, no hash follows; a test that completes a chunk reports the result
    // itself.
    m_delegator.transfer_list()->slot_completed() = [this](uint32_t index) { m_completed.push_back(index); };

    for (size_t i = 0; i != 2; ++i) {
      // Two chunks of six, so neither peer is a seeder.
      m_chunks[i] = make_peer("000011");
      m_chunks[i]->set_peer_info(m_peers[i]);
      m_requests[i].set_delegator(&m_delegator);
      m_requests[i].set_peer_chunks(m_chunks[i].get());
    }
  }

  // Dereferences find() unchecked, so the chunk must be in transfer.
  BlockList* chunk(uint32_t index) { return *m_delegator.transfer_list()->find(index); }

  // Requests n blocks through the list; false when one was not given.
  bool request(RequestList* list, size_t n) {
    // Blocks given before a failure stay queued.
    for (size_t i = 0; i != n; ++i)
      if (list->delegate() == nullptr)
        return false;
    return true;
  }

  // The data of the current transfer arrives in full.
  static void receive_all(RequestList* list) { list->transfer()->set_position(list->transfer()->piece().length()); }

  Peers m_peers{2};
  std::unique_ptr<PeerChunks> m_chunks[2];
  std::vector<uint32_t> m_offers{4, 5};
  std::vector<uint32_t> m_completed;
  Delegator m_delegator;
  // Declared last and so destroyed first, while the delegator and the peers' chunks still exist.
  RequestList m_requests[2];
};

TEST_F(RequestListTest, AnsweredRequestsCompleteTheChunk) {
  RequestList* list = &m_requests[0];
  EXPECT_EQ(list->affinity(), -1);

  std::vector<Piece> pieces;
  for (int i = 0; i != 3; ++i)
    pieces.push_back(*list->delegate());

  EXPECT_EQ(pieces, (std::vector<Piece>{block0, block1, block2}));
  // The affinity was -1 before the first request and now names the chunk last requested from.
  EXPECT_EQ(list->affinity(), 4);
  EXPECT_EQ(list->queued_size(), 3u);
  EXPECT_TRUE(list->has_index(4));
  EXPECT_FALSE(list->has_index(5));

  for (const Piece& piece : pieces) {
    EXPECT_TRUE(list->downloading(piece));
    // Nobody else has requested these blocks, so the transfer leads as soon as its data begins.
    EXPECT_TRUE(list->transfer()->is_leader());
    receive_all(list);
    list->finished();
    EXPECT_EQ(list->transfer(), nullptr);
  }

  EXPECT_EQ(m_completed, std::vector<uint32_t>{4});
  EXPECT_EQ(list->queued_size(), 0u);
  EXPECT_EQ(list->canceled_size(), 0u);
  EXPECT_EQ(m_peers[0]->transfer_counter(), 3u) << "the finished leaders stay with their blocks";
  // Passing the hash drops the chunk and with it the three leaders that still count against the
  // peer.
  m_delegator.transfer_list()->hash_succeded(4, nullptr);
}

// Seeds that read from disk in parallel answer out of order: the requests
// passed over stay outstanding, neither stalled nor offered to anyone else.
TEST_F(RequestListTest, AnswersOutOfOrderKeepEarlierRequestsQueued) {
  RequestList* list = &m_requests[0];
  ASSERT_TRUE(request(list, 3));

  // The last request is answered first, so blocks 0 and 1 are passed over but remain queued.
  EXPECT_TRUE(list->downloading(block2));
  EXPECT_EQ(list->queued_size(), 2u);
  EXPECT_EQ(list->canceled_size(), 0u);
  EXPECT_EQ((*chunk(4))[0].size_not_stalled(), 1u) << "a passed-over request is not stalled";
  receive_all(list);
  list->finished();

  // One block of chunk 4 is finished and the other two are requested and not stalled, so the
  // second peer has to start chunk 5.
  EXPECT_EQ(m_requests[1].delegate()->index(), 5u) << "no block of chunk 4 is requested twice";

  for (const Piece& piece : {block1, block0}) {
    EXPECT_TRUE(list->downloading(piece));
    receive_all(list);
    list->finished();
  }
  EXPECT_EQ(m_completed, std::vector<uint32_t>{4});
  EXPECT_EQ(list->release_lost(false), 0u) << "every request was answered";
  m_delegator.transfer_list()->hash_succeded(4, nullptr);
  m_requests[1].clear();
  m_delegator.transfer_list()->clear();
}

// A request that later answers passed over, still unanswered one check
// later, was dropped by the peer: it is cancelled and its block is free.
TEST_F(RequestListTest, RequestsPassedOverForAWholeCheckAreGivenUp) {
  RequestList* list = &m_requests[0];
  ASSERT_TRUE(request(list, 3));
  EXPECT_TRUE(list->downloading(block1));
  receive_all(list);
  list->finished();

  // The first check only notes that block 0 was passed over; the second, with no answer in
  // between, gives it up.
  EXPECT_EQ(list->release_lost(false), 0u) << "passed over only since this check";
  EXPECT_EQ(list->release_lost(false), 1u);
  EXPECT_EQ(*m_chunks[0]->cancel_queue(), std::list<Piece>{block0});
  // Block 2 was requested after the answered block 1, so it was not passed over and stays.
  EXPECT_EQ(list->queued_size(), 1u);
  EXPECT_EQ((*chunk(4))[0].size_all(), 0u);
  EXPECT_EQ(*m_requests[1].delegate(), block0) << "the freed block goes to the next peer that asks";

  // A peer that answers nothing loses every request at once.
  EXPECT_EQ(list->release_lost(true), 1u);
  EXPECT_EQ(m_chunks[0]->cancel_queue()->size(), 2u);
  EXPECT_EQ(list->queued_size(), 0u);

  m_requests[1].clear();
  // Drops chunk 4 together with the finished leader of block 1.
  m_delegator.transfer_list()->clear();
}

// An answer to an overtaken request counts as answered, not as lost.
TEST_F(RequestListTest, AnOvertakenRequestAnsweredLateIsNotGivenUp) {
  RequestList* list = &m_requests[0];
  ASSERT_TRUE(request(list, 3));
  EXPECT_TRUE(list->downloading(block2));
  receive_all(list);
  list->finished();
  // This check notes blocks 0 and 1 as passed over; block 0 is then answered before the next one.
  EXPECT_EQ(list->release_lost(false), 0u);

  EXPECT_TRUE(list->downloading(block0));
  receive_all(list);
  list->finished();
  EXPECT_EQ(list->release_lost(false), 1u) << "block 1 alone stayed passed over";
  EXPECT_EQ(*m_chunks[0]->cancel_queue(), std::list<Piece>{block1});

  list->clear();
  m_delegator.transfer_list()->clear();
}

TEST_F(RequestListTest, UnrequestedDataIsReadIntoADummy) {
  RequestList* list = &m_requests[0];
  ASSERT_TRUE(request(list, 1));

  // Only block 0 was requested, so block 1 arrives unasked and gets an invalid transfer that
  // merely takes in its bytes.
  EXPECT_FALSE(list->downloading(Piece(4, 16384, 16384)));
  EXPECT_FALSE(list->transfer()->is_valid());
  EXPECT_EQ(list->queued_size(), 1u) << "the request is still outstanding";
  // One for the queued request and one for the dummy, which skipped() gives back.
  EXPECT_EQ(m_peers[0]->transfer_counter(), 2u);
  list->skipped();
  EXPECT_EQ(m_peers[0]->transfer_counter(), 1u);

  // An empty piece answering the request gives it up.
  EXPECT_FALSE(list->downloading(Piece(4, 0, 0)));
  EXPECT_FALSE(list->transfer()->is_valid());
  EXPECT_EQ(list->queued_size(), 0u);
  EXPECT_EQ((*chunk(4))[0].size_all(), 0u);
  list->skipped();

  ASSERT_TRUE(request(list, 1));
  EXPECT_EQ(error_text<communication_error>([&] { list->downloading(Piece(4, 0, 100)); }),
            "Peer sent a piece with wrong, non-zero, length.");
  list->clear();
}

TEST_F(RequestListTest, MisuseThrowsInternalError) {
  RequestList* list = &m_requests[0];

  EXPECT_EQ(error_text<internal_error>([&] { list->finished(); }),
            "RequestList::finished() called but no transfer is in progress.");
  EXPECT_EQ(error_text<internal_error>([&] { list->skipped(); }),
            "RequestList::skip() called but no transfer is in progress.");
  EXPECT_EQ(error_text<internal_error>([&] { list->transfer_dissimilar(); }),
            "RequestList::transfer_dissimilar() called but no transfer is in progress.");

  // The chunk is dropped while the request is out: its answer is thrown
  // away and cannot finish anything.
  ASSERT_TRUE(request(list, 1));
  // The request stays in the list's queue although its chunk is gone, so the answer is still
  // matched but turns out invalid.
  m_delegator.transfer_list()->clear();
  EXPECT_FALSE(list->downloading(block0));
  // The invalid transfer is still current, and a new piece may not begin before it ends.
  EXPECT_EQ(error_text<internal_error>([&] { list->downloading(block1); }),
            "RequestList::downloading(...) m_transfer != NULL.");
  // The position is complete, so finished() can only object to the transfer being invalid.
  receive_all(list);
  EXPECT_EQ(error_text<internal_error>([&] { list->finished(); }),
            "RequestList::finished() called but transfer is invalid.");
  // The calls that threw left the transfer current; skipped() is what ends it.
  list->skipped();
}

TEST_F(RequestListTest, AChokeTurnsQueuedRequestsIntoStalledCanceledOnes) {
  RequestList* list = &m_requests[0];
  ASSERT_TRUE(request(list, 3));

  list->cancel();
  EXPECT_EQ(list->queued_size(), 0u);
  EXPECT_EQ(list->canceled_size(), 3u);

  // Another peer may take the stalled blocks.
  ASSERT_TRUE(request(&m_requests[1], 1));
  EXPECT_EQ(m_requests[1].queued()->front()->piece(), block0);

  // A second choke lets them go.
  list->cancel();
  EXPECT_EQ(list->canceled_size(), 0u);
  // Block 1 had only the cancelled request; block 0 is left out because the second peer has
  // requested it.
  EXPECT_EQ((*chunk(4))[1].size_all(), 0u);
  EXPECT_EQ(m_peers[0]->transfer_counter(), 0u);
  m_requests[1].clear();
}

TEST_F(RequestListTest, AStallMarksTheCurrentAndQueuedTransfers) {
  RequestList* list = &m_requests[0];
  ASSERT_TRUE(request(list, 3));
  // Block 0 becomes the current transfer and two requests stay queued, so stall() has to reach
  // both places.
  EXPECT_TRUE(list->downloading(block0));

  list->stall();
  list->stall();
  for (const Block& block : *chunk(4))
    EXPECT_EQ(block.size_not_stalled(), 0u);
  // The count rises with each call rather than being a flag.
  EXPECT_EQ(list->transfer()->stall(), 2u);

  list->clear();
  EXPECT_EQ(m_peers[0]->transfer_counter(), 0u);
  for (const Block& block : *chunk(4))
    EXPECT_EQ(block.size_all(), 0u);
}

TEST_F(RequestListTest, DissimilarDataIsReadOnIntoADummy) {
  // Only in the endgame may the second peer request a block that the first already has.
  m_delegator.set_aggressive(true);
  RequestList* leader = &m_requests[0];
  RequestList* other = &m_requests[1];
  // Without this, chunk 5 would be on offer too and the second peer could start it instead of
  // duplicating block 0.
  m_offers = {4};
  ASSERT_TRUE(request(leader, 3));
  ASSERT_TRUE(request(other, 1));
  EXPECT_EQ(other->queued()->front()->piece(), block0);

  EXPECT_TRUE(leader->downloading(block0));
  // The leader is at 8000 and the other at 1000, so the second transfer runs behind data that is
  // already in.
  leader->transfer()->set_position(8000);
  EXPECT_TRUE(other->downloading(block0));
  EXPECT_TRUE(other->transfer()->is_not_leader());
  other->transfer()->set_position(1000);

  // Kept because transfer_dissimilar() replaces the current transfer; the block still holds the
  // old one, so it can be examined afterwards.
  BlockTransfer* compared = other->transfer();
  other->transfer_dissimilar();
  EXPECT_TRUE(compared->is_erased());
  EXPECT_NE(other->transfer(), compared);
  EXPECT_FALSE(other->transfer()->is_valid());
  // The dummy takes over piece and position, so the remaining 15384 bytes are read on from the
  // right place.
  EXPECT_EQ(other->transfer()->position(), 1000u);
  EXPECT_EQ(other->transfer()->piece(), block0);

  other->skipped();
  EXPECT_EQ(m_peers[1]->transfer_counter(), 1u) << "the erased transfer stays with the block";
  leader->clear();
  EXPECT_EQ(m_peers[1]->transfer_counter(), 0u) << "and goes with the last leader";
}

TEST_F(RequestListTest, InterestInActiveChunksFollowsThePeersChunks) {
  EXPECT_FALSE(m_requests[1].is_interested_in_active());
  ASSERT_TRUE(request(&m_requests[0], 1));
  EXPECT_TRUE(m_requests[1].is_interested_in_active());

  // The active chunk is 4, and the peer now has only chunk 5.
  set_bits(m_chunks[1]->bitfield(), "000001");
  EXPECT_FALSE(m_requests[1].is_interested_in_active());
  m_requests[0].clear();
}

struct Pipe {
  bool aggressive;
  uint32_t rate;
  uint32_t size;
};

class RequestListPipe : public RequestListTest, public ::testing::WithParamInterface<Pipe> {};

TEST_P(RequestListPipe, GrowsWithTheRate) {
  m_delegator.set_aggressive(GetParam().aggressive);
  EXPECT_EQ(m_requests[0].calculate_pipe_size(GetParam().rate), GetParam().size);
}

// Outside the endgame the size rises from 2 to 22 over the first 20480, one for each 1024, then by
// 16 up to 102400, one for each 5120 on average. The pairs 20479 and 20480, and 10239 and 10240,
// sit on either side of a step. The last two rates, 104857600, reach the cap in both modes.
INSTANTIATE_TEST_SUITE_P(Rates, RequestListPipe,
                         ::testing::Values(Pipe{false, 0, 2}, Pipe{false, 20479, 21}, Pipe{false, 20480, 22},
                                           Pipe{false, 102400, 38}, Pipe{true, 0, 1}, Pipe{true, 10239, 2},
                                           Pipe{true, 10240, 3}, Pipe{true, 102400, 12},
                                           Pipe{false, 100u << 20, RequestList::max_pipe_size},
                                           Pipe{true, 100u << 20, RequestList::max_pipe_size}));

}  // namespace
