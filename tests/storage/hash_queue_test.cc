#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "storage/chunk_list.h"
#include "storage/hash_chunk.h"
#include "storage/hash_queue.h"
#include "storage/torrent_files.h"
#include "support/error_text.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"

using namespace vandrel;

namespace {

const uint32_t chunk_size = 16 * MemoryChunk::page_size();

struct Answer {
  const DownloadWrapper* id;
  uint32_t index;
  std::string digest;  // empty for a null digest
  std::string error;   // the storage error of a fault, else empty
};

// A hash queue over one download of four chunks in two real files, chunk
// 1 spanning both; the answers are recorded and their handles released.
class HashQueueTest : public ::testing::Test {
protected:
  HashQueueTest()
      : m_files(chunk_size, {pattern(chunk_size * 3 / 2, 'h'), pattern(chunk_size * 5 / 2, 'k')}),
        m_manager(new ChunkManager),
        m_baseTasks(taskScheduler.size()) {
    cachedTime = ulex::timer::current();
    m_list.resize(4);
    m_manager->insert(&m_list);
    m_list.slot_create_chunk() = [this](uint32_t index, int prot) { return m_files.create_chunk(index, prot); };
  }

  ~HashQueueTest() override {
    try {
      m_queue->remove(id_a);
      m_queue->remove(id_b);
      m_list.clear();
      m_manager->erase(&m_list);
      delete m_manager;
    } catch (const internal_error& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
  }

  HashQueue::slot_done_type recorder(const DownloadWrapper* id) {
    return [this, id](ChunkHandle handle, const char* digest) {
      m_answers.push_back({id, handle.index(), digest == nullptr ? "" : std::string(digest, 20), ""});
      m_list.release(&handle);
    };
  }

  HashQueue::slot_error_type fault_recorder(const DownloadWrapper* id) {
    return [this, id](ChunkHandle handle, const std::string& error) {
      m_answers.push_back({id, handle.index(), "", error});
      m_list.release(&handle);
    };
  }

  void push(uint32_t index, const DownloadWrapper* id) {
    m_queue->push_back(m_list.get(index, false), id, recorder(id), fault_recorder(id));
  }

  // Waits until the queue's task is due and runs it once.
  void run_work() {
    ASSERT_TRUE(task_scheduled());
    std::this_thread::sleep_for(std::chrono::microseconds(next_timeout()));
    perform();
  }

  // Drops the second file from the page cache (whole, as the cache may
  // hold it in large pieces), so that chunk 1 is resident only in its first
  // half and chunks 2 and 3 not at all; false where the system keeps it.
  bool evict_second_file() {
    ::fdatasync(m_files.fd(1));
    ::posix_fadvise(m_files.fd(1), 0, 0, POSIX_FADV_DONTNEED);
    ChunkHandle probe = m_list.get(1, false);
    bool evicted = probe.chunk()->incore_length(0) == chunk_size / 2;
    m_list.release(&probe);
    return evicted;
  }

  bool task_scheduled() const { return taskScheduler.size() != m_baseTasks; }

  const DownloadWrapper* id_a = reinterpret_cast<const DownloadWrapper*>(&m_answers);
  const DownloadWrapper* id_b = reinterpret_cast<const DownloadWrapper*>(&m_files);

  TorrentFiles m_files;
  ChunkManager* m_manager;
  ChunkList m_list;
  std::unique_ptr<HashQueue> m_queue{new HashQueue};  // its task item makes its destructor noexcept(false)
  std::vector<Answer> m_answers;
  size_t m_baseTasks;
};

}  // namespace

TEST_F(HashQueueTest, ResidentChunkIsAnsweredInTheFirstRun) {
  m_queue->set_max_tries(100);
  push(1, id_a);
  EXPECT_TRUE(task_scheduled());
  EXPECT_TRUE(m_queue->has(id_a) && m_queue->has(id_a, 1));
  EXPECT_FALSE(m_queue->has(id_a, 0) || m_queue->has(id_b));

  run_work();
  ASSERT_EQ(m_answers.size(), 1u);
  EXPECT_EQ(m_answers[0].index, 1u);
  EXPECT_EQ(m_answers[0].digest, m_files.chunk_sha1(1));
  EXPECT_TRUE(m_queue->empty());
  EXPECT_FALSE(task_scheduled());
  EXPECT_EQ(m_manager->memory_usage(), 0u);
}

// One run hashes resident chunks back to back until the read-ahead budget
// is spent, and the next run goes on with the rest.
TEST_F(HashQueueTest, ResidentChunksAreAnsweredUpToTheReadAheadPerRun) {
  m_queue->set_read_ahead(2 * chunk_size);
  for (uint32_t index : {0u, 1u, 2u})
    push(index, id_a);

  run_work();
  EXPECT_EQ(m_answers.size(), 2u);
  run_work();
  ASSERT_EQ(m_answers.size(), 3u);
  for (const Answer& answer : m_answers)
    EXPECT_EQ(answer.digest, m_files.chunk_sha1(answer.index));
  EXPECT_FALSE(task_scheduled());
}

// A chunk that an answer queues into the emptied queue is hashed in the
// same run, and the task it scheduled does not outlive the queue.
TEST_F(HashQueueTest, ChunkQueuedByAnAnswerIsHashedInTheSameRun) {
  HashQueue::slot_done_type record = recorder(id_a);
  m_queue->push_back(
    m_list.get(0, false), id_a,
    [&](ChunkHandle handle, const char* digest) {
      record(handle, digest);
      push(1, id_a);
    },
    fault_recorder(id_a));

  run_work();
  EXPECT_EQ(m_answers.size(), 2u);
  EXPECT_FALSE(task_scheduled());

  push(2, id_a);
  run_work();
  ASSERT_EQ(m_answers.size(), 3u);
  EXPECT_EQ(m_answers[2].digest, m_files.chunk_sha1(2));
}

TEST_F(HashQueueTest, ChunksAreAnsweredFirstInFirstOut) {
  for (uint32_t index : {3u, 0u, 2u})
    push(index, index == 0 ? id_b : id_a);

  for (int run = 0; run != 50 && m_answers.size() != 3; ++run)
    run_work();

  ASSERT_EQ(m_answers.size(), 3u);
  for (size_t i = 0; i != 3; ++i) {
    EXPECT_EQ(m_answers[i].index, (std::vector<uint32_t>{3, 0, 2})[i]);
    EXPECT_EQ(m_answers[i].digest, m_files.chunk_sha1(m_answers[i].index));
  }
  EXPECT_EQ(m_answers[1].id, id_b);
  EXPECT_FALSE(task_scheduled());
}

TEST_F(HashQueueTest, RemoveAnswersEveryChunkOfTheDownloadUnhashedInOrder) {
  push(2, id_a);
  push(3, id_b);
  push(0, id_a);
  push(1, id_a);

  m_queue->remove(id_a);
  ASSERT_EQ(m_answers.size(), 3u);
  for (size_t i = 0; i != 3; ++i) {
    EXPECT_EQ(m_answers[i].index, (std::vector<uint32_t>{2, 0, 1})[i]);
    EXPECT_EQ(m_answers[i].id, id_a);
    EXPECT_EQ(m_answers[i].digest, "");
  }
  EXPECT_FALSE(m_queue->has(id_a));
  EXPECT_TRUE(m_queue->has(id_b, 3));
  EXPECT_TRUE(task_scheduled());

  EXPECT_EQ(error_text<internal_error>([&] { m_queue->clear(); }),
            "HashQueue::clear() called but valid nodes were found.");

  m_queue->remove(id_b);
  EXPECT_TRUE(m_queue->empty());
  EXPECT_FALSE(task_scheduled());
  m_queue->clear();

  auto push_invalid = [&] { m_queue->push_back(ChunkHandle(), id_a, recorder(id_a), fault_recorder(id_a)); };
  EXPECT_EQ(error_text<internal_error>(push_invalid), "HashQueue::add(...) received an invalid chunk");
}

// With no read-ahead nothing brings evicted pages back but the test: a run
// hashes what is resident and keeps its state for the next one, and after
// max tries the rest is forced.
TEST_F(HashQueueTest, NonResidentBytesWaitUntilResidentOrForced) {
  m_queue->set_read_ahead(0);
  m_queue->set_max_tries(3);

  if (!evict_second_file())
    GTEST_SKIP() << "the system keeps the file's pages resident";

  push(1, id_a);
  run_work();
  EXPECT_TRUE(m_answers.empty());

  std::string second_file(chunk_size * 5 / 2, '\0');
  ASSERT_EQ(::pread(m_files.fd(1), &second_file[0], second_file.size(), 0), ssize_t(second_file.size()));
  run_work();
  ASSERT_EQ(m_answers.size(), 1u);
  EXPECT_EQ(m_answers[0].digest, m_files.chunk_sha1(1));

  ASSERT_TRUE(evict_second_file());
  push(2, id_a);
  run_work();
  run_work();
  EXPECT_EQ(m_answers.size(), 1u);
  run_work();
  ASSERT_EQ(m_answers.size(), 2u);
  EXPECT_EQ(m_answers[1].digest, m_files.chunk_sha1(2));
}

// Chunk 2 lies in the second file, which is cut to nothing once the chunk
// is mapped: it is answered with the fault, and the queue goes on.
TEST_F(HashQueueTest, ChunkWhoseFileWasCutIsAnsweredWithTheFault) {
  push(2, id_a);
  push(0, id_a);
  m_files.truncate(1, 0);

  for (int run = 0; run != 50 && m_answers.size() != 2; ++run)
    run_work();

  ASSERT_EQ(m_answers.size(), 2u);
  EXPECT_EQ(m_answers[0].index, 2u);
  EXPECT_EQ(m_answers[0].digest, "");
  EXPECT_EQ(m_answers[0].error, "mapped file: the file was truncated or changed while mapped");
  EXPECT_EQ(m_answers[1].digest, m_files.chunk_sha1(0));
  EXPECT_EQ(m_answers[1].error, "");
  EXPECT_FALSE(task_scheduled());
}

TEST(HashChunk, MisuseThrows) {
  HashChunk invalid{ChunkHandle()};

  EXPECT_EQ(error_text<internal_error>([&] { invalid.remaining(); }),
            "HashChunk::remaining(...) called on an invalid chunk");
  EXPECT_EQ(error_text<internal_error>([&] { invalid.advise_willneed(1); }),
            "HashChunk::willneed(...) called on an invalid chunk");
}

TEST_F(HashQueueTest, HashChunkRangeChecks) {
  ChunkHandle handle = m_list.get(0, false);
  HashChunk hash(handle);

  EXPECT_EQ(error_text<internal_error>([&] { hash.perform(chunk_size + 1, true); }),
            "HashChunk::perform(...) received length out of range");
  EXPECT_TRUE(hash.perform(100, true));
  EXPECT_EQ(hash.remaining(), chunk_size - 100);
  EXPECT_EQ(error_text<internal_error>([&] { hash.advise_willneed(chunk_size - 99); }),
            "HashChunk::willneed(...) received length out of range");
  hash.advise_willneed(0);
  hash.advise_willneed(chunk_size - 100);

  // Asking for more than remains hashes the rest.
  EXPECT_TRUE(hash.perform(chunk_size, true));
  char digest[20];
  hash.finish(digest);
  EXPECT_EQ(std::string(digest, 20), m_files.chunk_sha1(0));
  m_list.release(&handle);
}
