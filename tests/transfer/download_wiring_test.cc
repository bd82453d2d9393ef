/*
 * Checks that a real DownloadMain connects its delegator to the chunk selector, the file list and
 * the peers' failure counters. SetUp() builds just enough state for chunks to be picked, and the
 * tests then act through the delegator and its transfer list.
 */
#include <gtest/gtest.h>
#include <memory>

#include "download/download_main.h"
#include "support/library.h"
#include "transfer/block_list.h"
#include "transfer/chunk_fixture.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "transfer/transfer_fixture.h"
#include "vandrel/file_list.h"

using vandrel::Block;
using vandrel::BlockTransfer;
using vandrel::DownloadMain;
using vandrel::PeerChunks;
using vandrel::Piece;

namespace {

// A download of three chunks, the last one short, with its chunk selector
// ready to pick any of them.
class DownloadWiringTest : public LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    m_main.reset(new DownloadMain);

    vandrel::FileList* files = m_main->file_list();
    // 75536 bytes in chunks of 32768 give two full chunks and a last one of 10000.
    files->initialize(2 * 32768 + 10000, 32768);
    files->mutable_bitfield()->allocate();
    files->mutable_bitfield()->unset_all();

    // The selector is handed these statistics, so they are sized first.
    m_main->chunk_statistics()->initialize(files->size_chunks());
    m_main->chunk_selector()->initialize(files->bitfield(), m_main->chunk_statistics());
    m_main->chunk_selector()->normal_priority().insert(0, 3);
    m_main->chunk_selector()->update_priorities();
  }

  void TearDown() override {
    // The download goes before the library is torn down and before the peers it refers to.
    m_main.reset();
    LibraryTest::TearDown();
  }

  Peers m_peers{1};
  std::unique_ptr<DownloadMain> m_main;
};

TEST_F(DownloadWiringTest, TheDelegatorStartsChunksFromTheSelectorWithTheirSizes) {
  std::unique_ptr<PeerChunks> pc = make_peer("001");
  pc->set_peer_info(m_peers[0]);

  BlockTransfer* transfer = m_main->delegator()->delegate(pc.get(), -1);
  ASSERT_NE(transfer, nullptr);
  // The last chunk is shorter than a block, so its only piece is 10000 bytes.
  EXPECT_EQ(transfer->piece(), Piece(2, 0, 10000));
  EXPECT_FALSE(m_main->chunk_selector()->is_wanted(2)) << "a chunk in transfer is in use";

  Block::release(transfer);
  m_main->delegator()->transfer_list()->clear();
  EXPECT_TRUE(m_main->chunk_selector()->is_wanted(2)) << "a chunk leaving unfinished is wanted again";
}

TEST_F(DownloadWiringTest, CorruptDataCountsAgainstThePeer) {
  for (uint32_t strike = 1; strike <= 4; ++strike) {
    // The slot is called directly; no hash has to fail for the counter to rise by one.
    m_main->delegator()->transfer_list()->slot_corrupt()(m_peers[0]);
    EXPECT_EQ(m_peers[0]->failed_counter(), strike);
  }
}

}  // namespace
