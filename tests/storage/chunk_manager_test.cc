#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "storage/chunk_list.h"
#include "storage/torrent_files.h"
#include "support/error_text.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

const uint32_t chunk_size = 2 * MemoryChunk::page_size();

// The chunk list of one download of four chunks over a real file, with
// plenty of free disk space.
struct DownloadFiles {
  explicit DownloadFiles(char seed) : files(chunk_size, {pattern(4 * chunk_size, seed)}) {
    list.resize(4);
    list.slot_create_chunk() = [this](uint32_t index, int prot) { return files.create_chunk(index, prot); };
    list.slot_free_diskspace() = [] { return uint64_t(1) << 40; };
  }

  // Writes the chunk and lets go of it, so that it waits in the queue.
  void write(uint32_t index) {
    ChunkHandle handle = list.get(index, true);
    ASSERT_TRUE(handle.is_valid());
    handle.chunk()->from_buffer("w", 0, 1);
    list.release(&handle);
  }

  TorrentFiles files;
  ChunkList list;
};

class ChunkManagerTest : public ::testing::Test {
protected:
  ChunkManagerTest() : m_manager(*new ChunkManager) { cachedTime = ulex::timer::current(); }

  // A manager still charged is leaked rather than thrown from here.
  ~ChunkManagerTest() override {
    try {
      for (auto& d : m_downloads) {
        d->list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release | ChunkList::sync_no_auto);
        for (ChunkHandle& handle : m_held)
          if (handle.is_valid() && &d->list.node(handle.index()) == handle.object())
            d->list.release(&handle);
        d->list.clear();
        m_manager.erase(&d->list);
      }
      delete &m_manager;
    } catch (const internal_error& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
  }

  DownloadFiles* add_download() {
    m_downloads.emplace_back(new DownloadFiles(char('a' + m_downloads.size())));
    m_manager.insert(&m_downloads.back()->list);
    return m_downloads.back().get();
  }

  void hold(DownloadFiles* d, uint32_t index) {
    m_held.push_back(d->list.get(index, false));
    ASSERT_TRUE(m_held.back().is_valid()) << index;
  }

  ChunkManager& m_manager;
  std::vector<std::unique_ptr<DownloadFiles>> m_downloads;
  std::vector<ChunkHandle> m_held;
};

}  // namespace

TEST(ChunkManagerBudget, AllocateRefusesPastTheBudgetAndChangesNothing) {
  ChunkManager manager;
  manager.set_max_memory_usage(1000);

  EXPECT_TRUE(manager.allocate(600));
  EXPECT_FALSE(manager.allocate(401));
  EXPECT_EQ(manager.memory_usage(), 600u);
  EXPECT_TRUE(manager.allocate(400));
  EXPECT_EQ(manager.memory_usage(), 1000u);
  EXPECT_EQ(manager.safe_free_diskspace(), 1000u + (512u << 20));

  EXPECT_EQ(error_text<internal_error>([&] { manager.deallocate(1001); }),
            "ChunkManager::deallocate(...) size > m_memoryUsage.");
  manager.deallocate(1000);
  EXPECT_EQ(manager.memory_usage(), 0u);

  ChunkManager* charged = new ChunkManager;
  charged->allocate(1);
  EXPECT_EQ(error_text<internal_error>([&] { delete charged; }), "ChunkManager::~ChunkManager() m_memoryUsage != 0.");

  EXPECT_EQ(error_text<input_error>([&] { manager.set_preload_type(3); }), "Preload type must be between 0 and 2.");
  manager.set_preload_type(2);
  EXPECT_EQ(manager.preload_type(), 2u);
}

TEST_F(ChunkManagerTest, EraseRefusesQueuedAndUnknownLists) {
  DownloadFiles* first = add_download();
  DownloadFiles* second = add_download();
  DownloadFiles* third = add_download();
  EXPECT_EQ(second->list.chunk_manager(), &m_manager);

  first->write(0);
  EXPECT_EQ(error_text<internal_error>([&] { m_manager.erase(&first->list); }),
            "ChunkManager::erase(...) chunkList->queue_size() != 0.");
  first->list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release);

  // The last list moves into the erased one's place.
  m_manager.erase(&first->list);
  EXPECT_EQ(first->list.chunk_manager(), nullptr);
  EXPECT_EQ(std::vector<ChunkList*>(m_manager.begin(), m_manager.end()),
            (std::vector<ChunkList*>{&third->list, &second->list}));
  EXPECT_EQ(error_text<internal_error>([&] { m_manager.erase(&first->list); }),
            "ChunkManager::erase(...) itr == base_type::end().");
  m_manager.insert(&first->list);
}

// Past three quarters of the budget, an allocation writes back the queues
// of all downloads, at most once in ten seconds; at the budget itself at
// once, and it is refused only when nothing queued is left to write back.
TEST_F(ChunkManagerTest, AllocationPastThreeQuartersWritesBackOtherDownloads) {
  m_manager.set_max_memory_usage(4 * chunk_size);
  DownloadFiles* writer = add_download();
  DownloadFiles* reader = add_download();

  writer->write(0);
  writer->write(1);
  hold(reader, 0);
  EXPECT_EQ(m_manager.memory_usage(), 3 * chunk_size);
  EXPECT_EQ(writer->list.queue_size(), 2u);

  hold(reader, 1);
  EXPECT_EQ(writer->list.queue_size(), 0u);
  EXPECT_EQ(m_manager.memory_usage(), 2 * chunk_size);

  writer->write(2);
  hold(reader, 2);
  EXPECT_EQ(writer->list.queue_size(), 1u);
  EXPECT_EQ(m_manager.memory_usage(), 4 * chunk_size);

  // Full within ten seconds of the last write-back: written back anyway.
  hold(reader, 3);
  EXPECT_EQ(writer->list.queue_size(), 0u);
  EXPECT_EQ(m_manager.memory_usage(), 4 * chunk_size);

  // Full of chunks in use: refused, and nothing changed.
  EXPECT_EQ(writer->list.get(3, true).error_number(), ENOMEM);
  EXPECT_EQ(m_manager.memory_usage(), 4 * chunk_size);
}

TEST_F(ChunkManagerTest, SyncAllRotatesAndStopsAtTheTarget) {
  std::vector<DownloadFiles*> downloads = {add_download(), add_download(), add_download()};
  int flags = ChunkList::sync_whole_queue | ChunkList::sync_release;

  // Each call stops after one list, once usage is below the target; each
  // starts one past where the last one stopped.
  std::vector<int> order;
  for (int call = 0; call != 3; ++call) {
    for (DownloadFiles* d : downloads)
      if (d->list.queue_size() == 0)
        d->write(0);

    m_manager.sync_all(flags, m_manager.memory_usage());

    for (int i = 0; i != 3; ++i)
      if (downloads[i]->list.queue_size() == 0)
        order.push_back(i);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));

  // The tick's sync visits every list.
  for (DownloadFiles* d : downloads)
    if (d->list.queue_size() == 0)
      d->write(0);
  m_manager.periodic_sync();
  for (DownloadFiles* d : downloads)
    EXPECT_EQ(d->list.queue_size(), 0u);
  EXPECT_EQ(m_manager.memory_usage(), 0u);
}

// Run in a child, whose address-space limit can be changed freely.
TEST(ChunkManagerEstimate, AddressSpaceLimitOrOneGigabyte) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);

  if (child == 0) {
    rlimit limit;
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = RLIM_INFINITY;
    bool unlimited = limit.rlim_max != RLIM_INFINITY ||
                     (::setrlimit(RLIMIT_AS, &limit) == 0 && ChunkManager::estimate_max_memory_usage() == (1u << 30));
    bool default_budget = limit.rlim_max != RLIM_INFINITY || ChunkManager().max_memory_usage() == 858993459u;

    limit.rlim_cur = uint64_t(5) << 40;
    bool limited = ::setrlimit(RLIMIT_AS, &limit) == 0 && ChunkManager::estimate_max_memory_usage() == uint64_t(5)
                                                                                                         << 40;
    ::_exit((unlimited ? 0 : 1) | (default_budget ? 0 : 2) | (limited ? 0 : 4));
  }

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: unlimited, 2: default budget, 4: limited";
}
