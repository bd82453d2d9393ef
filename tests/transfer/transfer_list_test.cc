/*
 * Tests how a TransferList follows a chunk from insertion, through delivery of its blocks, to the
 * verdict on its hash. No hash is computed here: the tests play the hasher, calling
 * hash_succeded() or hash_failed() once every block is in, and read back the recorded hook events,
 * the list's state and the file on disk. Failed hashes come in pairs: the first of a round records
 * the versions received and may ask for another hash, the second reopens every block for download.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "storage/chunk.h"
#include "storage/torrent_files.h"
#include "support/error_text.h"
#include "transfer/block_list.h"
#include "transfer/transfer_fixture.h"
#include "transfer/transfer_list.h"
#include "vandrel/exceptions.h"

using vandrel::Block;
using vandrel::BlockList;
using vandrel::BlockTransfer;
using vandrel::Chunk;
using vandrel::internal_error;
using vandrel::MemoryChunk;
using vandrel::PeerInfo;
using vandrel::Piece;
using vandrel::TransferList;

namespace {

constexpr uint32_t chunk_length = 40000;
// Splits the 40000 bytes into three blocks of 16384, 16384 and 7232 bytes, so the last one is
// short.
constexpr uint32_t block_length = 16384;

// Chunk 0 of a one-file torrent of 40000 bytes on disk, mapped read-write
// as a connection maps it, a transfer list whose hooks are recorded as
// events, and peers P0, P1, ... to deliver blocks.
class TransferListTest : public ::testing::Test {
protected:
  TransferListTest() {
    m_list.slot_queued() = [this](uint32_t index) { m_events.push_back("queued " + std::to_string(index)); };
    m_list.slot_canceled() = [this](uint32_t index) { m_events.push_back("canceled " + std::to_string(index)); };
    m_list.slot_completed() = [this](uint32_t index) { m_events.push_back("completed " + std::to_string(index)); };
    m_list.slot_corrupt() = [this](PeerInfo* peer) {
      m_events.push_back("corrupt P" + std::to_string(m_peers.index_of(peer)));
    };
  }

  // Only the bookkeeping depends on index: whatever it is, deliver() writes into m_chunk, which
  // maps chunk 0.
  BlockList* start(uint32_t index) { return *m_list.insert(Piece(index, 0, chunk_length), block_length); }

  // Peer delivers bytes as the leader of block b of the list, written into
  // the chunk as the connection does.
  void deliver(BlockList* list, uint32_t b, size_t peer, const std::string& bytes) {
    Block* block = &(*list)[b];
    BlockTransfer* transfer = start_transfer(block, m_peers[peer]);
    // A failed ASSERT returns from deliver() only; the calling test goes on with this block
    // unfinished.
    ASSERT_EQ(bytes.size(), block->piece().length());
    m_chunk->from_buffer(bytes.data(), block->piece().offset(), block->piece().length());
    transfer->set_position(block->piece().length());
    // Comes last because finishing the last missing block fires slot_completed, by which time the
    // chunk must hold all its data.
    m_list.finished(transfer);
  }

  // Block 0 from one peer with block0, blocks 1 and 2 from another with the
  // right data.
  void round(BlockList* list, size_t first, const std::string& block0, size_t rest) {
    // first and rest must be different peers: a peer that sent all three blocks would be banned at
    // the first failed hash, and no version would be kept.
    deliver(list, 0, first, block0);
    deliver(list, 1, rest, good(1));
    deliver(list, 2, rest, good(2));
  }

  // substr() stops at the end of the pattern, so good(2) is 40000 - 32768 = 7232 bytes, the length
  // of the short block.
  static std::string good(uint32_t b) { return pattern(chunk_length, 'g').substr(b * block_length, block_length); }

  // Reads the file and not m_chunk, to show what went through the mapping.
  std::string on_disk() const {
    std::ifstream input(m_files.path(0), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
  }

  // Empties the record, so each check sees only the events since the previous one.
  std::vector<std::string> take_events() {
    std::vector<std::string> events;
    events.swap(m_events);
    return events;
  }

  // Checks the blocks one by one as well as the list's own count, since a reset has to bring both
  // back to the start.
  static bool unfinished(const BlockList* list) {
    for (const Block& block : *list)
      if (block.is_finished() || block.leader() != nullptr)
        return false;
    return list->finished() == 0;
  }

  TorrentFiles m_files{chunk_length, {std::string(chunk_length, '\0')}};
  std::unique_ptr<Chunk> m_chunk{m_files.create_chunk(0, MemoryChunk::prot_read | MemoryChunk::prot_write)};
  // A round r of TransferListCap uses peers r and r + 1, so 12 peers allow rounds 0 to 10.
  Peers m_peers{12};
  std::vector<std::string> m_events;
  // Declared last and so destroyed first: its blocks have to let go of their transfers before
  // m_peers checks the counters, and its hooks use m_events and m_peers.
  TransferList m_list;
};

// Both are full blocks of 16384 bytes, which fit block 0 or 1 but not the short block 2.
const std::string bad_x = pattern(block_length, 'x');
const std::string bad_y = pattern(block_length, 'y');

TEST_F(TransferListTest, KeepsChunksInTheOrderStarted) {
  start(4);
  start(2);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"queued 4", "queued 2"}));
  EXPECT_EQ(error_text<internal_error>([this] { start(4); }),
            "Delegator::new_chunk(...) received an index that is already delegated.");
  // The rejected duplicate added no entry.
  ASSERT_EQ(m_list.size(), 2u);

  EXPECT_EQ((*m_list.find(2))->index(), 2u);
  EXPECT_EQ(m_list.find(3), m_list.end());
  EXPECT_EQ(error_text<internal_error>([this] { m_list.erase(m_list.end()); }),
            "TransferList::erase(...) itr == m_chunks.end().");

  start(7);
  m_list.erase(m_list.find(4));
  EXPECT_EQ((*m_list.begin())->index(), 2u);
  EXPECT_EQ((*(m_list.begin() + 1))->index(), 7u);

  // Drops "queued 7" and whatever erase() reported, leaving only the events of clear() to check.
  take_events();
  m_list.clear();
  EXPECT_TRUE(m_list.empty());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"canceled 2", "canceled 7"}));
}

TEST_F(TransferListTest, FinishedBytesAreThoseOfFinishedBlocks) {
  BlockList* first = start(0);
  BlockList* second = start(5);

  deliver(first, 0, 0, good(0));
  deliver(first, 2, 0, good(2));
  // One byte short of the block, so the transfer leads it without finishing it and adds nothing to
  // the sum.
  start_transfer(&(*second)[0], m_peers[1])->set_position(block_length - 1);
  deliver(second, 1, 1, good(1));
  EXPECT_EQ(m_list.finished_bytes(), 16384u + 7232u + 16384u);

  // Takes 16384 + 7232 = 23616 bytes with it, leaving the one finished block of chunk 5.
  m_list.erase(m_list.find(0));
  EXPECT_EQ(m_list.finished_bytes(), 16384u);

  // The unfinished transfer belongs to a request list, which releases it.
  Block::release((*second)[0].transfers()->front());
}

TEST_F(TransferListTest, TheChunkIsHashedOnceEveryBlockIsIn) {
  BlockList* list = start(0);

  // The blocks arrive as 2, 0, 1: completion depends on how many are in, not on which came last.
  deliver(list, 2, 0, good(2));
  deliver(list, 0, 1, good(0));
  EXPECT_EQ(take_events(), std::vector<std::string>{"queued 0"});

  deliver(list, 1, 2, good(1));
  EXPECT_EQ(take_events(), std::vector<std::string>{"completed 0"});
  EXPECT_EQ(on_disk(), pattern(chunk_length, 'g'));

  m_list.hash_succeded(0, m_chunk.get());
  EXPECT_TRUE(m_list.empty());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(TransferListTest, ABadBlockIsRetriedAndItsPeerReportedOnceTheChunkPasses) {
  BlockList* list = start(0);
  round(list, 0, bad_x, 1);
  take_events();

  // First failure: one version of each block, hashed again unchanged.
  m_list.hash_failed(0, m_chunk.get());
  EXPECT_EQ(take_events(), std::vector<std::string>{"completed 0"});
  EXPECT_EQ(list->failed(), 1u);
  EXPECT_EQ(list->attempt(), 1u);
  for (const Block& block : *list) {
    ASSERT_NE(block.failed_list(), nullptr);
    EXPECT_EQ(block.failed_list()->size(), 1u);
    // The second member counts how often that version was received, here once.
    EXPECT_EQ((*const_cast<Block&>(block).failed_list())[0].second, 1u);
    EXPECT_TRUE(block.is_finished());
  }
  EXPECT_EQ(on_disk().substr(0, block_length), bad_x);

  // Second failure: every block is downloaded again.
  m_list.hash_failed(0, m_chunk.get());
  // With attempt() already at 1 no new hash is requested. The failed versions stay on record,
  // which is how P0 can still be reported below.
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(unfinished(list));
  EXPECT_EQ(list->attempt(), 0u);

  // Block 0 from P1 now, the others from P0.
  round(list, 1, good(0), 0);
  EXPECT_EQ(take_events(), std::vector<std::string>{"completed 0"});
  m_list.hash_succeded(0, m_chunk.get());
  // P0 is reported for the X it sent in the first round, although its blocks 1 and 2 are right in
  // this one. P1 sent right data both times.
  EXPECT_EQ(take_events(), std::vector<std::string>{"corrupt P0"});
  EXPECT_TRUE(m_list.empty());
}

// Block 0 arrives as X, X, then Y in three rounds from different peers;
// the chunk rebuilt for the third hash takes the version seen twice.
class TransferListRetry : public TransferListTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransferListRetry, TheMostPopularVersionIsWrittenIntoAWritableChunk) {
  BlockList* list = start(0);

  // The first failure of each round records its versions, the second reopens the blocks for the
  // next round. X comes from P0 and then P2, and equal bytes share one entry, so its count reaches
  // 2.
  for (size_t r = 0; r != 2; ++r) {
    round(list, 2 * r, bad_x, 2 * r + 1);
    m_list.hash_failed(0, m_chunk.get());
    m_list.hash_failed(0, m_chunk.get());
  }

  EXPECT_EQ((*(*list)[0].failed_list())[0].second, 2u);
  round(list, 4, bad_y, 5);
  take_events();

  bool writable = GetParam();
  std::unique_ptr<Chunk> readOnly(m_files.create_chunk(0, MemoryChunk::prot_read));
  // This records Y with count 1 against 2 for X, so X is the version to put back over the Y now in
  // the chunk.
  m_list.hash_failed(0, writable ? m_chunk.get() : readOnly.get());

  if (!writable) {
    EXPECT_EQ(on_disk().substr(0, block_length), bad_y);
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(unfinished(list)) << "a chunk that cannot take the versions is downloaded again";
    return;
  }

  EXPECT_EQ(on_disk().substr(0, block_length), bad_x);
  EXPECT_EQ(take_events(), std::vector<std::string>{"completed 0"});

  // X was right after all: only the peer that sent Y is reported.
  m_list.hash_succeded(0, m_chunk.get());
  // P0 and P2 sent the X that passed, so they are not reported.
  EXPECT_EQ(take_events(), std::vector<std::string>{"corrupt P4"});
}

INSTANTIATE_TEST_SUITE_P(Mapping, TransferListRetry, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ReadWrite" : "ReadOnly";
                         });

// With a single sender there is no doubt about who is to blame, even though two of the three
// blocks are right.
TEST_F(TransferListTest, ThePeerThatSentAWholeFailedChunkIsBanned) {
  BlockList* list = start(0);
  deliver(list, 0, 3, bad_x);
  deliver(list, 1, 3, good(1));
  deliver(list, 2, 3, good(2));
  take_events();

  m_list.hash_failed(0, m_chunk.get());
  // There is no "completed 0": the chunk is not hashed a second time.
  EXPECT_EQ(take_events(), std::vector<std::string>{"corrupt P3"});
  // One failed chunk is enough to raise the counter straight to the ban value.
  EXPECT_EQ(m_peers[3]->failed_counter(), PeerInfo::banned_failed_counter);

  // Nothing of its data is kept and the chunk starts over.
  EXPECT_TRUE(unfinished(list));
  EXPECT_EQ(list->failed(), 0u);
  EXPECT_EQ(list->attempt(), 0u);
  for (const Block& block : *list) {
    EXPECT_EQ(block.failed_list(), nullptr);
    EXPECT_EQ(block.size_all(), 0u);
  }
  EXPECT_EQ(m_peers[3]->transfer_counter(), 0u);
}

// Rounds of a failing chunk with block 0 from a new peer each time, in a
// new version or always the same one: what is kept of the failures is
// dropped in the round given.
struct Cap {
  // Becomes the suffix of the test's name, where googletest accepts no spaces or punctuation.
  const char* name;
  // When true, block 0 is filled from 'A' in round 0, 'B' in round 1 and so on; when false it is X
  // every time.
  bool distinct;
  // Counted from 0, so it is also the number of earlier rounds whose failures are kept.
  size_t resetRound;
};

void
PrintTo(const Cap& c, std::ostream* os) {
  *os << c.name;
}

class TransferListCap : public TransferListTest, public ::testing::WithParamInterface<Cap> {};

TEST_P(TransferListCap, FailedVersionsAreBounded) {
  BlockList* list = start(0);

  for (size_t r = 0; r != GetParam().resetRound; ++r) {
    round(list, r, GetParam().distinct ? pattern(block_length, char('A' + r)) : bad_x, r + 1);
    m_list.hash_failed(0, m_chunk.get());
    ASSERT_EQ(list->attempt(), 1u) << "round " << r;
    EXPECT_LE((*list)[0].failed_list()->size(), TransferList::max_block_versions);
    // The second failure reopens the blocks, without which the next round could not deliver them.
    m_list.hash_failed(0, m_chunk.get());
  }

  size_t r = GetParam().resetRound;
  round(list, r, GetParam().distinct ? pattern(block_length, char('A' + r)) : bad_x, r + 1);
  take_events();
  // In the distinct case this would be one version more than a block may keep. With X alone there
  // is never more than one version, so only the limit on failures can cause the reset.
  m_list.hash_failed(0, m_chunk.get());

  // Unlike in the earlier rounds, the first failure already starts the download over instead of
  // asking for another hash.
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(unfinished(list));
  EXPECT_EQ(list->failed(), 0u);
  for (const Block& block : *list) {
    EXPECT_EQ(block.failed_list(), nullptr);
    EXPECT_EQ(block.size_all(), 0u) << "earlier leaders go with their versions";
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, TransferListCap,
                         ::testing::Values(Cap{"VersionsPerBlock", true, TransferList::max_block_versions},
                                           Cap{"FailuresPerChunk", false, TransferList::max_chunk_failures}),
                         [](const ::testing::TestParamInfo<Cap>& info) { return info.param.name; });

TEST_F(TransferListTest, HashResultsNeedAFinishedChunkInTransfer) {
  BlockList* list = start(0);
  // One block of three is in, so chunk 0 is found but its finished count is too low for either
  // verdict.
  deliver(list, 0, 0, good(0));

  EXPECT_EQ(error_text<internal_error>([this] { m_list.hash_failed(1, m_chunk.get()); }),
            "TransferList::hash_failed(...) Could not find index.");
  EXPECT_EQ(error_text<internal_error>([this] { m_list.hash_failed(0, m_chunk.get()); }),
            "TransferList::hash_failed(...) Finished blocks does not match size.");
  EXPECT_EQ(error_text<internal_error>([this] { m_list.hash_succeded(0, m_chunk.get()); }),
            "TransferList::hash_succeded(...) Finished blocks does not match size.");

  // A dummy made without a peer, not a transfer that leads a block, so finished() refuses its
  // state.
  BlockTransfer dummy;
  Block::create_dummy(&dummy, nullptr, Piece(0, 0, block_length));
  EXPECT_EQ(error_text<internal_error>([&] { m_list.finished(&dummy); }),
            "TransferList::finished(...) got transfer with wrong state.");
}

}  // namespace
