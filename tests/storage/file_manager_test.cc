#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/manager.h"
#include "storage/chunk.h"
#include "storage/file_manager.h"
#include "storage/memory_chunk.h"
#include "vandrel/file_list.h"
#include "vandrel/library.h"
#include "vandrel/poll_select.h"

using namespace vandrel;

namespace {

// An initialized library and a download of n files of 4 bytes, one chunk
// each, written under a temporary directory and opened for reading.
class FileManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_poll = PollSelect::create(1024);
    initialize(m_poll);
    m_files = manager->file_manager();

    char tmpl[] = "/tmp/vandrel-file-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }

  void TearDown() override {
    m_list.reset();
    std::filesystem::remove_all(m_dir);
    cleanup();
    delete m_poll;
  }

  void open_files(uint32_t n) {
    std::vector<FileList::split_type> layout;

    for (uint32_t i = 0; i != n; ++i) {
      layout.emplace_back(4, Path{"f" + std::to_string(i)});
      std::ofstream(m_dir + "/f" + std::to_string(i)) << "abcd";
    }

    m_list.reset(new FileList);
    m_list->initialize(4 * n, 4);
    m_list->split(m_list->begin(), layout.data(), layout.data() + n);
    m_list->set_root_dir(m_dir);

    cachedTime = ulex::timer(1);
    m_list->open(0);
  }

  // Maps file i's chunk at the given time, which marks it used then.
  void touch(uint32_t i, int64_t time, int prot = MemoryChunk::prot_read) {
    cachedTime = ulex::timer(time);
    std::unique_ptr<Chunk> chunk(m_list->create_chunk_index(i, prot));
    ASSERT_NE(chunk, nullptr) << i;
  }

  // The indices of the open files.
  std::vector<uint32_t> open_indices() const {
    std::vector<uint32_t> open;

    for (uint32_t i = 0; i != m_list->size(); ++i)
      if ((*m_list)[i]->is_open())
        open.push_back(i);

    return open;
  }

  PollSelect* m_poll = nullptr;
  FileManager* m_files = nullptr;
  std::string m_dir;
  std::unique_ptr<FileList> m_list;
};

}  // namespace

TEST_F(FileManagerTest, FullListClosesTheLeastRecentlyTouched) {
  m_files->set_max_open_files(4);
  open_files(5);

  // Opening five at one time stamp: each tie closes the later entry.
  EXPECT_EQ(m_files->open_files(), 4u);
  EXPECT_EQ(open_indices(), (std::vector<uint32_t>{0, 1, 2, 4}));

  touch(0, 40);
  touch(1, 10);
  touch(2, 30);
  touch(4, 20);

  // Reopening file 3 closes file 1, touched longest ago.
  touch(3, 50);
  EXPECT_EQ(m_files->open_files(), 4u);
  EXPECT_EQ(open_indices(), (std::vector<uint32_t>{0, 2, 3, 4}));

  touch(1, 60);
  EXPECT_EQ(open_indices(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(FileManagerTest, LoweringTheLimitClosesTheOldest) {
  open_files(10);
  EXPECT_EQ(m_files->open_files(), 10u);

  const uint32_t order[] = {7, 2, 9, 0, 5, 1, 8, 3, 6, 4};  // touched oldest first
  for (int64_t t = 0; t != 10; ++t)
    touch(order[t], 100 + t);

  m_files->set_max_open_files(4);
  EXPECT_EQ(m_files->max_open_files(), 4u);
  EXPECT_EQ(m_files->open_files(), 4u);
  EXPECT_EQ(open_indices(), (std::vector<uint32_t>{3, 4, 6, 8}));
}

TEST_F(FileManagerTest, WiderProtectionReopensInPlace) {
  open_files(3);
  File* file = (*m_list)[1];
  EXPECT_EQ(file->protection(), MemoryChunk::prot_read);

  // A writable use of a read-only file reopens it; a read-only use of a
  // writable one keeps it as it is.
  touch(1, 10, MemoryChunk::prot_read | MemoryChunk::prot_write);
  EXPECT_EQ(file->protection(), MemoryChunk::prot_read | MemoryChunk::prot_write);

  int fd = file->file_descriptor();
  touch(1, 20);
  EXPECT_EQ(file->file_descriptor(), fd);
  EXPECT_EQ(file->protection(), MemoryChunk::prot_read | MemoryChunk::prot_write);
  EXPECT_EQ(m_files->open_files(), 3u);

  m_list->close();
  EXPECT_EQ(m_files->open_files(), 0u);
  EXPECT_EQ(file->file_descriptor(), -1);
  EXPECT_EQ(file->protection(), 0);
}
