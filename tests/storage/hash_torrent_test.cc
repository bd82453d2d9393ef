#include <cerrno>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "storage/chunk_list.h"
#include "storage/hash_queue.h"
#include "storage/hash_torrent.h"
#include "storage/torrent_files.h"
#include "support/error_text.h"
#include "ulex/functional.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"

using namespace vandrel;

namespace {

const uint32_t page = MemoryChunk::page_size();

// Plays the download wrapper's part in a check: the checker over a chunk
// list of real files, the hash queue answering into it, and the end of
// the check recorded from the checker's delay task.
class HashTorrentTest : public ::testing::Test {
protected:
  HashTorrentTest() : m_manager(new ChunkManager) { cachedTime = ulex::timer::current(); }

  ~HashTorrentTest() override {
    try {
      m_torrent->clear();
      m_queue->remove(id());
      for (ChunkHandle& handle : m_held)
        if (handle.is_valid())
          m_list.release(&handle);
      m_list.clear();
      m_manager->erase(&m_list);
      delete m_manager;
    } catch (const internal_error& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
  }

  // The download over the given files; the checker hashes through the
  // queue unless hold_chunks, where it only keeps the handles.
  void open(uint32_t chunk_size, const std::vector<std::string>& contents, bool hold_chunks = false) {
    m_files.reset(new TorrentFiles(chunk_size, contents));
    m_list.resize(m_files->chunk_count());
    m_manager->insert(&m_list);
    m_list.slot_create_chunk() = [this](uint32_t index, int prot) -> Chunk* {
      m_mapped.push_back(index);
      if (index == fail_index) {
        errno = fail_errno;
        return nullptr;
      }
      return m_files->create_chunk(index, prot);
    };

    for (uint32_t index = 0; index != m_files->chunk_count(); ++index)
      m_pieceHashes.push_back(m_files->chunk_sha1(index));

    m_torrent->ranges().insert(0, m_list.size());
    m_torrent->delay_checked().set_slot(ulex::mem_fn(this, &HashTorrentTest::receive_initial_hash));

    if (hold_chunks)
      m_torrent->slot_check() = [this](ChunkHandle handle) { m_held.push_back(handle); };
    else
      m_torrent->slot_check() = [this](ChunkHandle handle) {
        m_queue->push_back(
          handle, id(), [this](ChunkHandle h, const char* digest) { receive_hash_done(h, digest); },
          [this](ChunkHandle h, const std::string& error) {
            ADD_FAILURE() << error;
            m_list.release(&h);
          });
      };
  }

  // Only a running check takes answers; an unhashed chunk goes back to it.
  void receive_hash_done(ChunkHandle handle, const char* digest) {
    uint32_t index = handle.index();
    m_list.release(&handle);

    if (!m_torrent->is_checking())
      return;

    if (digest == nullptr) {
      m_torrent->receive_chunk_cleared(index);
      return;
    }

    (std::string(digest, 20) == m_pieceHashes[index] ? m_passed : m_failed).push_back(index);
    m_torrent->receive_chunkdone();
  }

  void receive_initial_hash() { m_checkDone++; }

  // Answers the oldest chunk held for the check.
  void answer_held() {
    m_list.release(&m_held.front());
    m_held.erase(m_held.begin());
    m_torrent->receive_chunkdone();
  }

  // Runs the library's tasks until the check has ended, within bounds.
  void run_until_checked() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int pass = 0; pass != 10000 && m_checkDone == 0 && std::chrono::steady_clock::now() < deadline; ++pass) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(next_timeout(), 1000)));
      perform();
    }
  }

  const DownloadWrapper* id() const { return reinterpret_cast<const DownloadWrapper*>(this); }

  ChunkManager* m_manager;
  std::unique_ptr<TorrentFiles> m_files;
  ChunkList m_list;
  std::unique_ptr<HashQueue> m_queue{new HashQueue};
  std::unique_ptr<HashTorrent> m_torrent{new HashTorrent(&m_list)};
  std::vector<std::string> m_pieceHashes;
  std::vector<uint32_t> m_mapped;
  std::vector<ChunkHandle> m_held;
  std::vector<uint32_t> m_passed, m_failed;
  int m_checkDone = 0;
  uint32_t fail_index = ~0u;
  int fail_errno = 0;
};

}  // namespace

// Chunks of 2 pages over files of 41 and 30 pages: chunk 20 spans both,
// the last chunk is short, and more chunks than may be outstanding.
TEST_F(HashTorrentTest, FullCheckFindsTheOneCorruptedChunk) {
  open(2 * page, {pattern(41 * page, 'x'), pattern(30 * page, 'y')});
  ASSERT_EQ(m_list.size(), 36u);

  // One byte of chunk 22 (page 3 of the second file) changes after the
  // metainfo was made.
  ASSERT_EQ(::pwrite(m_files->fd(1), "!", 1, 3 * page + 5), 1);

  EXPECT_FALSE(m_torrent->start(false));
  EXPECT_EQ(m_torrent->outstanding(), 30);
  run_until_checked();

  std::vector<uint32_t> others;
  for (uint32_t index = 0; index != 36; ++index)
    if (index != 22)
      others.push_back(index);

  ASSERT_EQ(m_checkDone, 1);
  EXPECT_EQ(m_passed, others);
  EXPECT_EQ(m_failed, (std::vector<uint32_t>{22}));
  EXPECT_FALSE(m_torrent->is_checked());
  m_torrent->confirm_checked();
  EXPECT_TRUE(m_torrent->is_checked());
  EXPECT_FALSE(m_torrent->is_checking());
  EXPECT_EQ(m_manager->memory_usage(), 0u);

  // Checked: starting again has nothing to do.
  EXPECT_TRUE(m_torrent->start(false));
}

TEST_F(HashTorrentTest, AtMostThirtyChunksAreOutstanding) {
  open(page, {pattern(40 * page, 'z')}, true);

  EXPECT_FALSE(m_torrent->start(false));
  EXPECT_EQ(m_torrent->outstanding(), 30);
  EXPECT_EQ(m_torrent->position(), 30u);
  EXPECT_EQ(m_mapped.size(), 30u);

  m_torrent->queue(false);
  EXPECT_EQ(m_mapped.size(), 30u);

  answer_held();
  EXPECT_EQ(m_torrent->outstanding(), 30);
  EXPECT_EQ(m_mapped.size(), 31u);
  EXPECT_EQ(m_mapped.back(), 30u);

  EXPECT_EQ(error_text<internal_error>([&] { m_torrent->start(false); }), "HashTorrent::start() call failed.");
  EXPECT_EQ(error_text<internal_error>([&] { m_torrent->confirm_checked(); }),
            "HashTorrent::confirm_checked() m_outstanding != 0.");

  while (!m_held.empty())
    answer_held();
  EXPECT_EQ(m_mapped.size(), 40u);
  EXPECT_EQ(m_torrent->outstanding(), 0);
  run_until_checked();
  EXPECT_EQ(m_checkDone, 1);

  EXPECT_EQ(error_text<internal_error>([&] { m_torrent->receive_chunkdone(); }),
            "HashTorrent::receive_chunkdone() m_outstanding <= 0.");
  m_torrent->clear();
  EXPECT_EQ(error_text<internal_error>([&] { m_torrent->queue(false); }),
            "HashTorrent::queue() called but it's not running.");
}

TEST_F(HashTorrentTest, QuickModeWithoutDataEndsAtOnce) {
  // No data: every chunk is missing, and the check ends in the next run.
  open(page, {pattern(4 * page, 'q')}, true);
  m_files->truncate(0, 0);
  EXPECT_TRUE(m_torrent->start(true));
  EXPECT_EQ(m_torrent->position(), 4u);
  EXPECT_EQ(m_torrent->outstanding(), 0);
  EXPECT_EQ(m_mapped, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(m_held.empty());
  run_until_checked();
  EXPECT_EQ(m_checkDone, 1);
}

TEST_F(HashTorrentTest, QuickModeStopsAtTheFirstChunkWithData) {
  open(page, {pattern(4 * page, 'q')}, true);
  m_files->truncate(0, 2 * page + 1);

  // Chunk 2 maps: data exists, and nothing is queued.
  m_torrent->ranges().erase(0, 1);
  EXPECT_FALSE(m_torrent->start(true));
  EXPECT_EQ(m_mapped, (std::vector<uint32_t>{1}));
  EXPECT_EQ(m_torrent->position(), 1u);
  EXPECT_EQ(m_torrent->outstanding(), 0);
  EXPECT_TRUE(m_held.empty());
  EXPECT_EQ(m_manager->memory_usage(), 0u);

  // A full check follows a stop.
  m_torrent->clear();
  EXPECT_TRUE(m_torrent->start(false));
  EXPECT_EQ(m_held.size(), 1u);
  EXPECT_EQ(m_torrent->outstanding(), 1);
}

TEST_F(HashTorrentTest, MappingErrorEndsTheCheckOnceOutstandingChunksReturn) {
  open(page, {pattern(4 * page, 'e')}, true);
  fail_index = 2;
  fail_errno = EIO;

  EXPECT_FALSE(m_torrent->start(false));
  EXPECT_EQ(m_torrent->outstanding(), 2);
  EXPECT_EQ(m_torrent->position(), 2u);

  answer_held();
  EXPECT_TRUE(m_torrent->is_checking());
  answer_held();
  EXPECT_FALSE(m_torrent->is_checking());
  EXPECT_EQ(m_torrent->position(), 0u);
  EXPECT_EQ(m_torrent->error_number(), EIO);
  EXPECT_EQ(m_mapped, (std::vector<uint32_t>{0, 1, 2, 2, 2}));

  run_until_checked();
  EXPECT_EQ(m_checkDone, 1);
}

// Downloads checked at once share the memory budget: a check that finds
// it held by others waits for it, and completes once it comes free. With
// nothing held elsewhere, a chunk that does not fit ends the check.
TEST_F(HashTorrentTest, ACheckWaitsForMemoryThatOthersHold) {
  open(page, {pattern(4 * page, 'm')});
  m_manager->set_max_memory_usage(2 * page);
  ASSERT_TRUE(m_manager->allocate(2 * page));

  EXPECT_FALSE(m_torrent->start(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * HashTorrent::memory_retry_ms));
  perform();
  EXPECT_TRUE(m_torrent->is_checking());
  EXPECT_EQ(m_torrent->error_number(), 0);

  m_manager->deallocate(2 * page);
  run_until_checked();
  EXPECT_EQ(m_checkDone, 1);
  EXPECT_EQ(m_passed.size(), 4u);
  EXPECT_EQ(m_torrent->error_number(), 0);
}

TEST_F(HashTorrentTest, AChunkLargerThanTheWholeBudgetEndsTheCheck) {
  open(2 * page, {pattern(4 * page, 'm')});
  m_manager->set_max_memory_usage(page);

  EXPECT_FALSE(m_torrent->start(false));
  run_until_checked();
  EXPECT_EQ(m_checkDone, 1);
  EXPECT_EQ(m_torrent->error_number(), ENOMEM);
}

// Stopping a check as the download does: the handled chunks leave the
// ranges, and those still queued come back unhashed into them.
TEST_F(HashTorrentTest, ClearedChunksReturnToTheRanges) {
  open(page, {pattern(8 * page, 'r')});
  m_torrent->ranges().erase(0, 8);
  m_torrent->ranges().insert(2, 6);

  EXPECT_TRUE(m_torrent->start(false));
  EXPECT_EQ(m_mapped, (std::vector<uint32_t>{2, 3, 4, 5}));

  EXPECT_EQ(error_text<internal_error>([&] { m_torrent->receive_chunk_cleared(3); }),
            "HashTorrent::receive_chunk_cleared() m_ranges.has(index).");

  m_torrent->ranges().erase(0, m_torrent->position());
  m_queue->remove(id());
  EXPECT_EQ(m_torrent->outstanding(), 0);
  ASSERT_EQ(m_torrent->ranges().size(), 1u);
  EXPECT_EQ(*m_torrent->ranges().begin(), std::make_pair(2u, 6u));
  EXPECT_EQ(error_text<internal_error>([&] { m_torrent->receive_chunk_cleared(7); }),
            "HashTorrent::receive_chunk_cleared() m_outstanding < 0.");

  // The next check takes them up again.
  m_torrent->clear();
  m_torrent->start(false);
  run_until_checked();
  EXPECT_EQ(m_passed, (std::vector<uint32_t>{2, 3, 4, 5}));
}
