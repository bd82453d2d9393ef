#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "storage/chunk.h"
#include "storage/socket_file.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

const uint32_t page = MemoryChunk::page_size();
const int rw = MemoryChunk::prot_read | MemoryChunk::prot_write;

std::string
read_file(const std::string& path) {
  std::string bytes(64, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t length = ::read(fd, &bytes[0], bytes.size());
  ::close(fd);
  bytes.resize(length < 0 ? 0 : length);
  return bytes;
}

// A chunk of 8 bytes over the files a ("abc") and b ("defgh") of a
// temporary directory, both opened read-write.
class ChunkTest : public ::testing::Test {
protected:
  ChunkTest() {
    char dir[] = "/tmp/vandrel-chunk-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    m_dir = dir;
    m_chunk.push_back(ChunkPart::MAPPED_MMAP, map_file(m_a, "a", "abc", rw));
    m_chunk.push_back(ChunkPart::MAPPED_MMAP, map_file(m_b, "b", "defgh", rw));
  }
  ~ChunkTest() override {
    m_chunk.clear();
    m_a.close();
    m_b.close();
    m_readOnly.close();
    std::filesystem::remove_all(m_dir);
  }

  std::string path(const char* name) const { return m_dir + "/" + name; }

  // Writes the file (unless content is null), opens it with prot and maps
  // all of it.
  MemoryChunk map_file(SocketFile& file, const char* name, const char* content, int prot) {
    if (content != nullptr) {
      int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_EQ(::write(fd, content, std::strlen(content)), static_cast<ssize_t>(std::strlen(content)));
      ::close(fd);
    }
    EXPECT_TRUE(file.open(path(name), prot, 0));
    return file.create_chunk(0, static_cast<uint32_t>(file.size()), prot, MemoryChunk::map_shared);
  }

  std::string m_dir;
  SocketFile m_a, m_b, m_readOnly;
  Chunk m_chunk;
};

std::string
chunk_bytes(Chunk& chunk, uint32_t position, uint32_t length) {
  std::string bytes(length, '\0');
  EXPECT_TRUE(chunk.to_buffer(&bytes[0], position, length));
  return bytes;
}

TEST_F(ChunkTest, TwoFilesMakeContiguousParts) {
  ASSERT_EQ(m_chunk.size(), 2u);
  Chunk::iterator first = m_chunk.begin(), second = m_chunk.begin() + 1;

  EXPECT_EQ(first->position(), 0u);
  EXPECT_EQ(second->position(), 3u);
  EXPECT_EQ(m_chunk.chunk_size(), 8u);
  EXPECT_TRUE(m_chunk.is_all_valid());
  EXPECT_TRUE(m_chunk.is_readable());
  EXPECT_TRUE(m_chunk.is_writable());

  EXPECT_EQ(m_chunk.at_position(0), first);
  EXPECT_EQ(m_chunk.at_position(2), first);
  EXPECT_EQ(m_chunk.at_position(3), second);
  EXPECT_EQ(m_chunk.at_position(7), second);
  EXPECT_EQ(error_text<internal_error>([&] { m_chunk.at_position(8); }),
            "Chunk::at_position(...) tried to get Chunk position out of range.");

  Chunk::data_type memory = m_chunk.at_memory(4, second);
  EXPECT_EQ(memory.data, second->chunk().ptr() + 1);
  EXPECT_EQ(memory.length, 4u);

  // One byte from the first part, three from the second.
  EXPECT_EQ(chunk_bytes(m_chunk, 2, 4), "cdef");
  EXPECT_EQ(chunk_bytes(m_chunk, 0, 8), "abcdefgh");
}

TEST_F(ChunkTest, FromBufferReachesBothFilesAfterSync) {
  EXPECT_TRUE(m_chunk.from_buffer("WXYZ", 2, 4));
  EXPECT_EQ(m_chunk.sync(MemoryChunk::sync_sync), m_chunk.end());

  EXPECT_EQ(read_file(path("a")), "abW");
  EXPECT_EQ(read_file(path("b")), "XYZgh");

  // A refused msync is reported as a failed sync.
  EXPECT_EQ(m_chunk.sync(MemoryChunk::sync_sync | MemoryChunk::sync_async), m_chunk.begin());
}

TEST_F(ChunkTest, CompareBufferAcrossParts) {
  struct Case {
    const char* buffer;
    uint32_t position, length;
    bool equal;
  } cases[] = {
    {"cdef", 2, 4, true},     {"cdXf", 2, 4, false}, {"Xdef", 2, 4, false},
    {"abcdefgh", 0, 8, true}, {"", 8, 0, true},      {"", 0, 0, true},
  };

  for (const Case& c : cases)
    EXPECT_EQ(m_chunk.compare_buffer(c.buffer, c.position, c.length), c.equal) << c.buffer << " at " << c.position;
}

TEST_F(ChunkTest, RangesPastTheChunkAreRefused) {
  char buffer[8];

  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
    {[&] { m_chunk.to_buffer(buffer, 5, 4); }, "Chunk::to_buffer(...) position + length > m_chunkSize."},
    {[&] { m_chunk.to_buffer(buffer, UINT32_MAX, 2); }, "Chunk::to_buffer(...) position + length > m_chunkSize."},
    {[&] { m_chunk.from_buffer(buffer, 8, 1); }, "Chunk::from_buffer(...) position + length > m_chunkSize."},
    {[&] { m_chunk.compare_buffer(buffer, 0, 9); }, "Chunk::compare_buffer(...) position + length > m_chunkSize."},
    {[&] { m_chunk.preload(8, 1, false); }, "Chunk::preload(...) position > m_chunkSize."},
    {[&] { m_chunk.at_memory(0, m_chunk.end()); }, "Chunk::at_memory(...) reached end."},
    {[&] { m_chunk.at_memory(2, m_chunk.begin() + 1); }, "Chunk::at_memory(...) out of range."},
    {[&] { m_chunk.at_memory(3, m_chunk.begin()); }, "Chunk::at_memory(...) out of range."},
    {[&] { m_chunk.begin()[1].incore_length(2); }, "ChunkPart::incore_length(...) got invalid position"},
    {[&] { m_chunk.begin()[1].incore_length(8); }, "ChunkPart::incore_length(...) got invalid position"},
  };

  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>(c.call), c.message);

  // An empty range at the very end copies nothing.
  EXPECT_TRUE(m_chunk.to_buffer(buffer, 8, 0));
  EXPECT_TRUE(m_chunk.from_buffer(buffer, 8, 0));
}

// A part cleared on its own is unmapped and holds no bytes, so the chunk
// refuses to hand out its memory, and clearing the chunk passes over it.
TEST_F(ChunkTest, ClearedPartIsRefused) {
  m_chunk.begin()->clear();

  EXPECT_FALSE(m_chunk.begin()->is_valid());
  EXPECT_FALSE(m_chunk.is_all_valid());
  EXPECT_EQ(error_text<internal_error>([&] { m_chunk.at_memory(0, m_chunk.begin()); }),
            "Chunk::at_memory(...) chunk part isn't valid.");
  EXPECT_EQ(error_text<internal_error>([&] { m_chunk.at_position(1); }),
            "Chunk::at_position(...) tried to return a node with length 0");
  EXPECT_EQ(chunk_bytes(m_chunk, 3, 5), "defgh");

  m_chunk.clear();
  EXPECT_TRUE(m_chunk.empty());
  EXPECT_EQ(m_chunk.chunk_size(), 0u);
  EXPECT_EQ(m_chunk.prot(), ~0);
  EXPECT_FALSE(m_chunk.is_all_valid());
}

// A part's mapping goes with the part when it moves (as the chunk's parts
// do when they grow): the part moved from has nothing left to unmap.
TEST_F(ChunkTest, AMovedPartTakesItsMappingAlong) {
  static_assert(!std::is_copy_constructible_v<ChunkPart>, "a copy would unmap the mapping twice");

  SocketFile file;
  ChunkPart from(ChunkPart::MAPPED_MMAP, map_file(file, "c", "xyz", rw), 0, nullptr);
  file.close();
  ChunkPart to(std::move(from));

  EXPECT_FALSE(from.is_valid());
  from.clear();
  ASSERT_TRUE(to.is_valid());
  EXPECT_TRUE(to.chunk().sync(0, 3, MemoryChunk::sync_sync));  // msync fails on a range not mapped
  to.clear();
  EXPECT_FALSE(to.is_valid());
}

TEST_F(ChunkTest, PartsOfNoBytesArePassedOver) {
  Chunk chunk;
  SocketFile a, b;

  chunk.push_back(ChunkPart::MAPPED_MMAP, map_file(a, "a", nullptr, rw));
  chunk.push_back(ChunkPart::MAPPED_MMAP, MemoryChunk());
  chunk.push_back(ChunkPart::MAPPED_MMAP, map_file(b, "b", nullptr, rw));
  a.close();
  b.close();

  EXPECT_EQ(chunk.chunk_size(), 8u);
  EXPECT_EQ(chunk.at_position(3), chunk.begin() + 2);
  EXPECT_EQ(chunk_bytes(chunk, 2, 4), "cdef");
  EXPECT_TRUE(chunk.compare_buffer("cdeX", 2, 3));
  EXPECT_TRUE(chunk.from_buffer("12", 2, 2));
  EXPECT_EQ(chunk_bytes(m_chunk, 0, 8), "ab12efgh");
}

// A file cut short underneath its mapping: every access to the lost bytes
// is a storage error, and the rest of the chunk still reads.
TEST_F(ChunkTest, AccessesToBytesCutOffAreStorageErrors) {
  ASSERT_EQ(::truncate(path("a").c_str(), 0), 0);
  char buffer[8];
  const std::function<void()> accesses[] = {
    [&] { m_chunk.to_buffer(buffer, 1, 4); },
    [&] { m_chunk.from_buffer("wxyz", 0, 4); },
    [&] { m_chunk.compare_buffer("abcd", 0, 4); },
    [&] { m_chunk.preload(0, 8, false); },
  };
  for (const auto& access : accesses)
    EXPECT_EQ(error_text<storage_error>(access), "mapped file: the file was truncated or changed while mapped");

  EXPECT_EQ(chunk_bytes(m_chunk, 3, 5), "defgh");
}

TEST_F(ChunkTest, ProtectionIsTheAndOfTheParts) {
  Chunk chunk;

  EXPECT_EQ(chunk.prot(), ~0);
  EXPECT_FALSE(chunk.is_all_valid());

  chunk.push_back(ChunkPart::MAPPED_MMAP, map_file(m_readOnly, "a", nullptr, MemoryChunk::prot_read));
  EXPECT_TRUE(chunk.is_readable());
  EXPECT_FALSE(chunk.is_writable());

  SocketFile b;
  chunk.push_back(ChunkPart::MAPPED_MMAP, map_file(b, "b", nullptr, rw));
  b.close();

  EXPECT_TRUE(chunk.is_readable());
  EXPECT_FALSE(chunk.is_writable());
  EXPECT_EQ(chunk.prot(), MemoryChunk::prot_read);
}

TEST_F(ChunkTest, OnlyMmapPartsCanBeCleared) {
  MemoryChunk memory = m_a.create_chunk(0, 3, rw, MemoryChunk::map_shared);
  ChunkPart part(static_cast<ChunkPart::mapped_type>(1), memory, 0, nullptr);

  EXPECT_EQ(error_text<internal_error>([&] { part.clear(); }), "ChunkPart::clear() only MAPPED_MMAP supported.");
  EXPECT_TRUE(part.is_valid());
  memory.unmap();
}

// Freshly written files sit in the page cache.
TEST_F(ChunkTest, IncoreLengthRunsAcrossResidentParts) {
  EXPECT_EQ(m_chunk.incore_length(0), 8u);
  EXPECT_EQ(m_chunk.incore_length(2), 6u);
  EXPECT_EQ(m_chunk.incore_length(5), 3u);
  EXPECT_EQ(m_chunk.begin()->incore_length(1), 2u);
}

// An anonymous mapping of 130 pages with the data starting 100 bytes in;
// mapping pages 1 and 100 are dropped. Runs past the 64 pages that one
// residency query covers.
TEST(ChunkIncore, IncoreLengthStopsAtTheFirstDroppedPage) {
  const uint32_t pages = 130, skew = 100;
  char* map =
    static_cast<char*>(::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  std::memset(map, 'x', pages * page);
  ASSERT_EQ(::madvise(map + page, page, MADV_REMOVE), 0);
  ASSERT_EQ(::madvise(map + 100 * page, page, MADV_REMOVE), 0);

  Chunk chunk;
  chunk.push_back(ChunkPart::MAPPED_MMAP, MemoryChunk(map, map + skew, map + pages * page, rw, MAP_SHARED));

  // Chunk position p lies at mapping offset p + skew.
  struct Case {
    uint32_t position, resident;
  } cases[] = {
    {0, page - skew},
    {page - skew, 0},
    {2 * page - 1 - skew, 0},
    {2 * page - skew, 98 * page},
    {2 * page, 98 * page - skew},
    {101 * page - skew, 29 * page},
    {pages * page - skew - 1, 1},
  };

  for (const Case& c : cases)
    EXPECT_EQ(chunk.incore_length(c.position), c.resident) << c.position;
}

// One part over pages 0 and 1 of a mapping whose pages 0 and 2 cannot be
// read: touching a byte outside page 1 ends the test with a fault.
TEST(ChunkPreload, TouchesOnlyTheRange) {
  char* map = static_cast<char*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(::mprotect(map, page, PROT_NONE), 0);
  ASSERT_EQ(::mprotect(map + 2 * page, page, PROT_NONE), 0);

  {
    Chunk chunk;
    chunk.push_back(ChunkPart::MAPPED_MMAP, MemoryChunk(map, map, map + 2 * page, MemoryChunk::prot_read, MAP_SHARED));

    struct Case {
      uint32_t position, length;
      bool use_advise;
    } cases[] = {
      {2 * page - 1, 1, false}, {2 * page - 1, UINT32_MAX, false}, {page, page, false}, {page + 1, page, false},
      {0, 3 * page, true},
    };

    for (const Case& c : cases)
      chunk.preload(c.position, c.length, c.use_advise);
  }

  ::munmap(map + 2 * page, page);
}

}  // namespace
