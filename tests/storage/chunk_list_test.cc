#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "storage/chunk.h"
#include "storage/chunk_list.h"
#include "storage/torrent_files.h"
#include "support/error_text.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

const uint32_t page = MemoryChunk::page_size();
const int prot_read = MemoryChunk::prot_read;
const int prot_write = MemoryChunk::prot_write;

// A chunk list over one data file of count chunks of size bytes each,
// registered with its own chunk manager. The free disk space it reports
// and the storage errors it receives are the test's.
class ChunkListTest : public ::testing::Test {
protected:
  explicit ChunkListTest(uint32_t count = 4, uint32_t size = 2 * page)
      : m_chunkSize(size),
        m_files(size, {pattern(size_t(count) * size, 'a')}),
        m_manager(new ChunkManager) {
    cachedTime = ulex::timer::current();
    m_list.resize(count);
    m_manager->insert(&m_list);
    m_list.slot_create_chunk() = [this](uint32_t index, int prot) { return create_chunk(index, prot); };
    m_list.slot_free_diskspace() = [this] { return m_freeSpace; };
    m_list.slot_storage_error() = [this](const std::string& message) {
      m_errors.push_back(message);
      if (on_error)
        on_error();
    };
  }

  // A test that failed with handles still held leaks the manager rather
  // than end in its throwing destructor.
  ~ChunkListTest() override {
    try {
      m_list.clear();
      m_manager->erase(&m_list);
      delete m_manager;
    } catch (const internal_error& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
  }

  Chunk* create_chunk(uint32_t index, int prot) {
    if (fail_errno != 0) {
      errno = fail_errno;
      return nullptr;
    }
    Chunk* chunk = m_files.create_chunk(index, prot);
    if (after_create)
      after_create();
    return chunk;
  }

  // Writes a byte into the chunk through a writable handle and lets go of
  // it, which queues the chunk; modified is its time of last write.
  void write_chunk(uint32_t index, ulex::timer modified = cachedTime) {
    ChunkHandle handle = m_list.get(index, true);
    ASSERT_TRUE(handle.is_valid()) << index;
    handle.chunk()->from_buffer("W", 0, 1);
    handle.object()->set_time_modified(modified);
    m_list.release(&handle);
  }

  std::vector<uint32_t> queued_indices() {
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i != m_list.size(); ++i)
      if (m_list.is_queued(&m_list.node(i)))
        indices.push_back(i);
    return indices;
  }

  // Of the queued nodes.
  std::vector<uint32_t> triggered_indices() {
    std::vector<uint32_t> indices;
    for (uint32_t i : queued_indices())
      if (m_list.node(i).sync_triggered())
        indices.push_back(i);
    return indices;
  }

  uint32_t m_chunkSize;
  TorrentFiles m_files;
  ChunkManager* m_manager;
  ChunkList m_list;
  uint64_t m_freeSpace = uint64_t(1) << 40;
  int fail_errno = 0;
  std::vector<std::string> m_errors;
  std::function<void()> on_error;
  std::function<void()> after_create;
};

// Sixty-four chunks of one page, for runs of queued chunks.
class ChunkListRunsTest : public ChunkListTest {
protected:
  ChunkListRunsTest() : ChunkListTest(64, page) {}
};

}  // namespace

TEST_F(ChunkListTest, TwoReadersAndAWriterShareOneMapping) {
  ChunkHandle first = m_list.get(0, false);
  ChunkHandle second = m_list.get(0, false);
  ChunkListNode& node = m_list.node(0);

  ASSERT_TRUE(first.is_valid() && second.is_valid());
  EXPECT_EQ(m_files.created(), 1u);
  EXPECT_EQ(node.references(), 2);
  EXPECT_EQ(m_manager->memory_usage(), m_chunkSize);
  EXPECT_TRUE(m_list.has_chunk(0, prot_read));
  EXPECT_FALSE(m_list.has_chunk(0, prot_write));

  // A writer replaces the read-only mapping under the readers, charging
  // nothing more.
  ChunkHandle writer = m_list.get(0, true);
  EXPECT_EQ(m_files.created(), 2u);
  EXPECT_TRUE(m_list.has_chunk(0, prot_read | prot_write));
  EXPECT_EQ(m_manager->memory_usage(), m_chunkSize);
  EXPECT_EQ(first.chunk(), writer.chunk());
  EXPECT_TRUE(writer.is_writable() && !first.is_writable());

  m_list.release(&writer);
  EXPECT_FALSE(writer.is_valid());
  EXPECT_EQ(m_list.queue_size(), 1u);
  EXPECT_EQ(node.references(), 3);
  EXPECT_EQ(node.writable(), 1);

  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
  EXPECT_EQ(node.references(), 2);
  EXPECT_EQ(node.writable(), 0);
  EXPECT_TRUE(node.is_valid());

  m_list.release(&first);
  EXPECT_TRUE(node.is_valid());
  m_list.release(&second);
  EXPECT_FALSE(node.is_valid());
  EXPECT_EQ(m_manager->memory_usage(), 0u);
}

TEST_F(ChunkListTest, FailedGetCarriesTheErrorAndChangesNothing) {
  // A file too short for the chunk: the creator fails without errno.
  m_files.truncate(0, 3 * m_chunkSize + 1);
  ChunkHandle missing = m_list.get(3, false);
  EXPECT_FALSE(missing.is_valid());
  EXPECT_EQ(missing.error_number(), ENOENT);

  fail_errno = EACCES;
  EXPECT_EQ(m_list.get(1, true).error_number(), EACCES);
  fail_errno = 0;

  // A writable get whose new mapping fails keeps the read-only one.
  ChunkHandle reader = m_list.get(2, false);
  fail_errno = EIO;
  ChunkHandle writer = m_list.get(2, true);
  fail_errno = 0;
  EXPECT_EQ(writer.error_number(), EIO);
  EXPECT_TRUE(m_list.has_chunk(2, prot_read));
  EXPECT_FALSE(m_list.has_chunk(2, prot_write));
  EXPECT_EQ(m_list.node(2).references(), 1);
  EXPECT_EQ(m_list.node(2).writable(), 0);
  m_list.release(&reader);

  // Over the budget the new mapping is dropped again.
  m_manager->set_max_memory_usage(m_chunkSize - 1);
  uint32_t created = m_files.created();
  ChunkHandle refused = m_list.get(0, false);
  EXPECT_EQ(refused.error_number(), ENOMEM);
  EXPECT_EQ(m_files.created(), created + 1);
  EXPECT_FALSE(m_list.node(0).is_valid());
  EXPECT_EQ(m_manager->memory_usage(), 0u);

  EXPECT_THROW(m_list.get(4, false), std::out_of_range);
  EXPECT_THROW(m_list.has_chunk(4, prot_read), std::out_of_range);
}

TEST_F(ChunkListTest, MisusedHandlesAndListsThrow) {
  ChunkList other;
  other.resize(1);
  ChunkHandle foreign(&other.node(0), false);
  ChunkHandle invalid;

  ChunkHandle reader = m_list.get(0, false);
  ChunkHandle reader_copy = reader;
  m_list.release(&reader);
  ChunkHandle only_reader = m_list.get(1, false);
  ChunkHandle unwritten(&m_list.node(1), true);

  ChunkHandle writer = m_list.get(2, true);
  ChunkHandle writer_copy = writer;
  m_list.release(&writer);
  ChunkHandle queued_reader(&m_list.node(2), false);

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  } cases[] = {
    {"invalid", [&] { m_list.release(&invalid); }, "ChunkList::release(...) received an invalid handle."},
    {"foreign", [&] { m_list.release(&foreign); }, "ChunkList::release(...) received an unknown handle."},
    {"released twice", [&] { m_list.release(&reader_copy); },
     "ChunkList::release(...) received a node with bad reference count."},
    {"writer without writers", [&] { m_list.release(&unwritten); },
     "ChunkList::release(...) received a node with bad reference count."},
    {"last writer twice", [&] { m_list.release(&writer_copy); },
     "ChunkList::release(...) tried to queue an already queued chunk."},
    {"last reference of a queued chunk", [&] { m_list.release(&queued_reader); },
     "ChunkList::release(...) tried to unmap a queued chunk."},
    {"resize", [&] { m_list.resize(8); }, "ChunkList::resize(...) called on an non-empty object."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>(c.call), c.text) << c.name;

  EXPECT_EQ(m_list.node(1).references(), 1);
  EXPECT_EQ(m_list.node(2).references(), 1);
  EXPECT_EQ(m_list.queue_size(), 1u);
  m_list.release(&only_reader);

  // clear() refuses while anyone but the queue holds a chunk.
  ChunkHandle extra = m_list.get(2, false);
  EXPECT_EQ(error_text<internal_error>([&] { m_list.clear(); }),
            "ChunkList::clear() called but a node in the queue is still referenced.");
  m_list.release(&extra);

  ChunkHandle held = m_list.get(3, false);
  EXPECT_EQ(error_text<internal_error>([&] { m_list.clear(); }),
            "ChunkList::clear() called but a valid node was found.");
  m_list.release(&held);
}

TEST_F(ChunkListTest, ClearUnmapsTheQueueWithoutSync) {
  write_chunk(0);
  write_chunk(3);
  EXPECT_EQ(m_manager->memory_usage(), 2 * m_chunkSize);

  m_list.clear();
  EXPECT_EQ(m_list.size(), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
  EXPECT_EQ(m_manager->memory_usage(), 0u);
  m_list.resize(4);
}

TEST_F(ChunkListTest, SyncedDataIsInTheFile) {
  ChunkHandle writer = m_list.get(1, true);
  writer.chunk()->from_buffer("synced", 10, 6);
  m_list.release(&writer);

  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
  EXPECT_FALSE(m_list.node(1).is_valid());
  EXPECT_EQ(m_manager->memory_usage(), 0u);

  char bytes[6];
  ASSERT_EQ(::pread(m_files.fd(0), bytes, 6, m_chunkSize + 10), 6);
  EXPECT_EQ(std::string(bytes, 6), "synced");
  EXPECT_TRUE(m_errors.empty());
}

TEST_F(ChunkListTest, SafeSyncTriggersFirstThenReleases) {
  m_manager->set_safe_sync(true);
  write_chunk(2);
  write_chunk(0);

  EXPECT_EQ(m_list.sync_chunks(0), 0u);
  EXPECT_EQ(queued_indices(), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(triggered_indices(), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(m_list.node(0).references(), 1);

  // New write access starts the two steps over for that chunk.
  write_chunk(2);
  EXPECT_FALSE(m_list.node(2).sync_triggered());

  EXPECT_EQ(m_list.sync_chunks(0), 0u);
  EXPECT_EQ(queued_indices(), (std::vector<uint32_t>{2}));
  EXPECT_FALSE(m_list.node(0).is_valid());

  EXPECT_EQ(m_list.sync_chunks(0), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
  EXPECT_EQ(m_manager->memory_usage(), 0u);
}

TEST_F(ChunkListTest, NodesHeldByOtherWritersWaitForTheWholeQueue) {
  write_chunk(1);
  write_chunk(3);
  ChunkHandle writer = m_list.get(1, true);

  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_release), 0u);
  EXPECT_EQ(queued_indices(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(m_list.node(1).writable(), 2);

  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
  EXPECT_EQ(m_list.node(1).references(), 1);
  EXPECT_EQ(m_list.node(1).writable(), 1);

  // Its writer is the last one again and queues it.
  m_list.release(&writer);
  EXPECT_EQ(queued_indices(), (std::vector<uint32_t>{1}));
  m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release);
}

TEST_F(ChunkListTest, DeferrableSyncWaitsForAFreshChunkOnlyWhenDiskIsShort) {
  // Plenty of space: the automatic sync_release leaves nothing to defer.
  write_chunk(0);
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_deferrable), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
  EXPECT_EQ(m_manager->memory_usage(), 0u);

  // Little space: careful syncing, and the fresh chunk waits.
  m_freeSpace = 0;
  write_chunk(0);
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_deferrable), 0u);
  EXPECT_EQ(queued_indices(), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(m_list.node(0).sync_triggered());

  // Past the time-out it must go: triggered first, then released.
  ulex::timer timeout = ulex::timer::from_seconds(m_manager->timeout_sync());
  m_list.node(0).set_time_modified(cachedTime - timeout);
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_deferrable), 0u);
  EXPECT_FALSE(m_list.node(0).sync_triggered());

  m_list.node(0).set_time_modified(cachedTime - timeout - 1);
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_deferrable), 0u);
  EXPECT_TRUE(m_list.node(0).sync_triggered());
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_deferrable), 0u);
  EXPECT_EQ(m_list.queue_size(), 0u);
}

// Careful syncing without release marks each synced node triggered, which
// shows which runs a deferrable sync chose.
TEST_F(ChunkListRunsTest, DeferrableSyncSkipsShortFreshRuns) {
  m_freeSpace = 0;
  ulex::timer old = cachedTime - ulex::timer::from_seconds(m_manager->timeout_sync() + 1);

  struct Case {
    const char* name;
    std::vector<uint32_t> fresh;
    std::vector<uint32_t> old;
    std::vector<uint32_t> synced;
  } cases[] = {
    // One long run weighs 36 of 50: not worth a write-back yet.
    {"one long run", {10, 11, 12, 13, 14, 15}, {}, {}},
    // Gaps of up to 5 keep a run together.
    {"two long runs, a short one first",
     {0, 10, 12, 17, 22, 25, 27, 40, 41, 42, 43, 44, 45},
     {},
     {10, 12, 17, 22, 25, 27, 40, 41, 42, 43, 44, 45}},
    {"short run between long ones",
     {10, 11, 12, 13, 14, 15, 30, 31, 40, 41, 42, 43, 44, 45},
     {},
     {10, 11, 12, 13, 14, 15, 40, 41, 42, 43, 44, 45}},
    // An old chunk forces its run and every long one out.
    {"old chunk", {0, 10, 11, 12, 13, 14, 15, 30}, {33}, {10, 11, 12, 13, 14, 15, 30, 33}},
  };

  for (const Case& c : cases) {
    for (uint32_t index : c.fresh)
      write_chunk(index);
    for (uint32_t index : c.old)
      write_chunk(index, old);

    EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_deferrable), 0u) << c.name;
    EXPECT_EQ(triggered_indices(), c.synced) << c.name;
    EXPECT_EQ(m_list.queue_size(), c.fresh.size() + c.old.size()) << c.name;

    m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release | ChunkList::sync_no_auto);
    EXPECT_EQ(m_manager->memory_usage(), 0u) << c.name;
  }
}

// A sync fails where the mapping was taken away behind the chunk's back.
// The hole is filled again from the error report, before anything else
// can be mapped there.
TEST_F(ChunkListTest, SyncFailureIsReportedOnceAndTheNodeStaysQueued) {
  write_chunk(0);
  write_chunk(1);

  MemoryChunk& memory = m_list.node(0).chunk()->begin()->chunk();
  void* address = memory.begin();
  size_t length = memory.end() - memory.begin();
  auto refill = [address, length] {
    void* map =
      ::mmap(address, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(map, address);
  };

  ASSERT_EQ(::munmap(address, length), 0);
  on_error = refill;
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release), 1u);
  EXPECT_EQ(m_errors, (std::vector<std::string>{"Could not sync chunk: mapped file: Cannot allocate memory"}));
  EXPECT_EQ(queued_indices(), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(m_list.node(1).is_valid());

  // Quiet: counted, not reported.
  ASSERT_EQ(::munmap(address, length), 0);
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_release | ChunkList::sync_quiet), 1u);
  EXPECT_EQ(m_errors.size(), 1u);
  refill();

  // The report may close the download, emptying this list, from inside
  // the sync.
  ASSERT_EQ(::munmap(address, length), 0);
  on_error = [&] {
    refill();
    m_list.sync_chunks(ChunkList::sync_whole_queue | ChunkList::sync_release | ChunkList::sync_no_auto |
                       ChunkList::sync_quiet);
    m_list.clear();
  };
  EXPECT_EQ(m_list.sync_chunks(ChunkList::sync_release), 1u);
  EXPECT_EQ(m_errors.size(), 2u);
  EXPECT_EQ(m_list.size(), 0u);
  EXPECT_EQ(m_manager->memory_usage(), 0u);
  m_list.resize(4);
}

// Making room for a new mapping writes back this list's own queue; a
// failure reported from there may close the download while get() waits.
TEST_F(ChunkListTest, GetSurvivesItsDownloadClosingDuringWriteBack) {
  m_manager->set_max_memory_usage(2 * m_chunkSize);
  write_chunk(0);

  MemoryChunk& memory = m_list.node(0).chunk()->begin()->chunk();
  void* address = memory.begin();
  size_t length = memory.end() - memory.begin();
  // Taken away only once the new chunk is mapped, which could otherwise
  // land in the hole.
  bool mapped = true;
  after_create = [&] {
    if (mapped) {
      ASSERT_EQ(::munmap(address, length), 0);
    }
    mapped = false;
  };
  on_error = [&] {
    ASSERT_EQ(::mmap(address, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
              address);
    m_list.clear();
  };

  ChunkHandle handle = m_list.get(1, false);
  EXPECT_FALSE(handle.is_valid());
  EXPECT_EQ(handle.error_number(), ENOMEM);
  EXPECT_EQ(m_errors.size(), 1u);
  EXPECT_EQ(m_list.size(), 0u);
  EXPECT_EQ(m_manager->memory_usage(), 0u);
  m_list.resize(4);
}
