/*
 * Checks MemoryChunk against real kernel mappings: which pointers and ranges it accepts, and what
 * unmap, sync, advise and incore do to the pages. Mapping supplies anonymous memory, MappedFile a
 * file whose bytes can be read back through its descriptor. Each of them owns its memory and
 * unmaps it at the end, except where a chunk's unmap() has succeeded first. Misuse is expected as
 * internal_error with an exact text, while a refused msync comes back as false.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "storage/memory_chunk.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

const uint32_t page = MemoryChunk::page_size();

// An anonymous read-write mapping of whole pages, unmapped at the end
// unless a test hands it to MemoryChunk::unmap() with release().
struct Mapping {
  explicit Mapping(size_t pages) : length(pages * page) {
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    begin = static_cast<char*>(map);
  }
  ~Mapping() {
    if (begin != nullptr)
      ::munmap(begin, length);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Call it once the chunk has unmapped the range. A second munmap in the destructor could hit
  // addresses that the kernel has since given to another mapping.
  void release() { begin = nullptr; }

  char* begin;
  size_t length;
};

// A data file of two pages in a temporary directory, mapped shared.
struct MappedFile {
  MappedFile() {
    char dir[] = "/tmp/vandrel-memory-chunk-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_path = dir;
    path = dir_path + "/data";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // The new file is empty and has to be extended before the mapping is touched: an access to a
    // page wholly past the end raises SIGBUS.
    EXPECT_EQ(::ftruncate(fd, 2 * page), 0);
    map = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(map, MAP_FAILED);
  }
  ~MappedFile() {
    ::munmap(map, 2 * page);
    ::close(fd);
    std::filesystem::remove_all(dir_path);
  }

  std::string read(off_t offset, size_t length) const {
    std::string bytes(length, '\0');
    EXPECT_EQ(::pread(fd, &bytes[0], length, offset), static_cast<ssize_t>(length));
    return bytes;
  }

  std::string dir_path;
  std::string path;
  int fd;
  char* map;
};

const int rw = MemoryChunk::prot_read | MemoryChunk::prot_write;

TEST(MemoryChunk, ConstructorRefusesBadMappings) {
  Mapping mapping(2);
  char* b = mapping.begin;

  struct Case {
    char* begin;
    char* ptr;
    const char* message;
  } cases[] = {
    {nullptr, nullptr, "MemoryChunk::MemoryChunk(...) received ptr == NULL"},
    {b, b + page, "MemoryChunk::MemoryChunk(...) received an page alignment >= page size"},
    {b + 1, b + 1, "MemoryChunk::MemoryChunk(...) is not aligned to a page"},
  };

  // Each row breaks one rule. In the last, ptr equals begin, so the distance between them is fine
  // and only the alignment of begin is wrong.
  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>([&] { MemoryChunk(c.begin, c.ptr, b + 2 * page, rw, MAP_SHARED); }),
              c.message);

  // page - 1 is the largest distance from begin to ptr that is accepted. With 4096-byte pages the
  // data is 8192 - 4095 = 4097 bytes, which is page + 1.
  MemoryChunk chunk(b, b + page - 1, b + 2 * page, rw, MAP_SHARED);
  EXPECT_TRUE(chunk.is_valid());
  EXPECT_EQ(chunk.size(), page + 1);
  EXPECT_EQ(chunk.page_align(), page - 1);
}

TEST(MemoryChunk, InvalidObjectIsRefusedByEveryCall) {
  MemoryChunk chunk;
  char buffer[4];

  EXPECT_FALSE(chunk.is_valid());

  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
    {[&] { chunk.unmap(); }, "MemoryChunk::unmap() called on an invalid object"},
    {[&] { chunk.sync(0, 1, MS_SYNC); }, "Called MemoryChunk::sync() on an invalid object"},
    {[&] { chunk.advise(0, 1, MemoryChunk::advice_normal); }, "Called MemoryChunk::advise() on an invalid object"},
    {[&] { chunk.prefault_write(); }, "Called MemoryChunk::prefault_write() on an invalid object"},
    {[&] { chunk.incore(buffer, 0, 1); }, "Called MemoryChunk::incore(...) on an invalid object"},
    {[&] { chunk.is_incore(0, 1); }, "Called MemoryChunk::incore(...) on an invalid object"},
  };

  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>(c.call), c.message);
}

// The data is one page and 10 bytes starting 10 bytes into the mapping.
TEST(MemoryChunk, RangesMustBeNonEmptyAndInsideTheData) {
  Mapping mapping(2);
  MemoryChunk chunk(mapping.begin, mapping.begin + 10, mapping.begin + page + 20, rw, MAP_SHARED);
  uint32_t size = chunk.size();
  std::vector<char> buffer(2);

  struct Op {
    std::function<void(uint32_t, uint32_t)> call;
    const char* message;
  } ops[] = {
    {[&](uint32_t o, uint32_t l) { chunk.sync(o, l, MS_SYNC); }, "MemoryChunk::sync(...) received out-of-range input"},
    {[&](uint32_t o, uint32_t l) { chunk.advise(o, l, MemoryChunk::advice_willneed); },
     "MemoryChunk::advise(...) received out-of-range input"},
    {[&](uint32_t o, uint32_t l) { chunk.incore(buffer.data(), o, l); },
     "MemoryChunk::incore(...) received out-of-range input"},
  };
  // In order: an empty range, a start at the end of the data, an end one byte past it, and a sum
  // that wraps. UINT32_MAX + 2 is 1 in 32 bits, so comparing offset + length with the size would
  // let the last one through.
  struct Range {
    uint32_t offset, length;
  } bad[] = {{0, 0}, {size, 1}, {1, size}, {UINT32_MAX, 2}};

  for (const Op& op : ops) {
    for (const Range& r : bad)
      EXPECT_EQ(error_text<internal_error>([&] { op.call(r.offset, r.length); }), op.message)
        << r.offset << "+" << r.length;

    EXPECT_EQ(error_text<internal_error>([&] { op.call(size - 1, 1); }), "(no error)");
  }
}

TEST(MemoryChunk, UnmapInvalidatesAndReportsFailure) {
  Mapping mapping(1);
  MemoryChunk chunk(mapping.begin, mapping.begin, mapping.begin + page, rw, MAP_SHARED);

  chunk.unmap();
  mapping.release();
  EXPECT_FALSE(chunk.is_valid());
  EXPECT_EQ(error_text<internal_error>([&] { chunk.unmap(); }), "MemoryChunk::unmap() called on an invalid object");

  // An empty range cannot be unmapped; the object stays valid.
  Mapping other(1);
  MemoryChunk empty(other.begin, other.begin, other.begin, rw, MAP_SHARED);

  // munmap gives EINVAL for a length of zero. Nothing was unmapped, so other still owns its page
  // and frees it in its destructor.
  EXPECT_EQ(error_text<internal_error>([&] { empty.unmap(); }),
            "MemoryChunk::unmap() system call failed: " + std::string(std::strerror(EINVAL)));
  EXPECT_TRUE(empty.is_valid());
}

// The data starts 100 bytes into the mapping, so every sync must be moved
// back to a page boundary for msync to accept it.
TEST(MemoryChunk, SyncWritesTheRangeFromItsPageBoundary) {
  MappedFile file;
  MemoryChunk chunk(file.map, file.map + 100, file.map + 2 * page, rw, MAP_SHARED);

  std::memcpy(chunk.ptr() + page, "hello", 5);
  // Data offset page is page + 100 in the mapping. With 4096-byte pages the range starts at 4196
  // and msync has to be given 4096. The file is mapped from offset 0, so 4196 is also the file
  // offset read back below.
  EXPECT_TRUE(chunk.sync(page, 5, MemoryChunk::sync_sync));
  EXPECT_EQ(file.read(page + 100, 5), "hello");

  std::memcpy(chunk.ptr(), "start", 5);
  EXPECT_TRUE(chunk.sync(0, 5, MemoryChunk::sync_async));

  // msync refuses asynchronous and synchronous together: reported, not thrown.
  EXPECT_FALSE(chunk.sync(0, 5, MemoryChunk::sync_sync | MemoryChunk::sync_async));
}

TEST(MemoryChunk, AdviceNeverChangesTheData) {
  MappedFile file;
  MemoryChunk chunk(file.map, file.map, file.map + 2 * page, rw, MAP_SHARED);

  // Two of the four bytes fall on each side of the page boundary, and the six bytes advised from
  // page - 3 reach into both pages.
  std::memcpy(chunk.ptr() + page - 2, "data", 4);

  // advice_dontneed may drop pages from the mapping, but a shared file stands behind them, so the
  // next read brings the same bytes back.
  for (int advice : {MemoryChunk::advice_normal, MemoryChunk::advice_random, MemoryChunk::advice_sequential,
                     MemoryChunk::advice_willneed, MemoryChunk::advice_dontneed, 99}) {
    EXPECT_TRUE(chunk.advise(page - 3, 6, advice)) << advice;
    EXPECT_EQ(std::string(chunk.ptr() + page - 2, 4), "data") << advice;
  }

  // Faulting the pages in leaves them as they are, and resident.
  chunk.prefault_write();
  EXPECT_EQ(std::string(chunk.ptr() + page - 2, 4), "data");
  EXPECT_TRUE(chunk.is_incore(0, 2 * page));
}

// Two data bytes on either side of a page boundary touch two pages; the
// byte after them in the buffer is left alone.
TEST(MemoryChunk, IncoreWritesOneBytePerTouchedPage) {
  Mapping mapping(3);
  MemoryChunk chunk(mapping.begin, mapping.begin + page - 1, mapping.begin + 3 * page, rw, MAP_SHARED);

  // Writing the first two pages makes them resident. MADV_REMOVE then frees the third with its
  // backing store, which works here because the mapping is shared and writable.
  std::memset(mapping.begin, 'x', 2 * page);
  ASSERT_EQ(::madvise(mapping.begin + 2 * page, page, MADV_REMOVE), 0);

  char buffer[4];
  // The filler is neither 0 nor 1, so a byte that incore() did not write can be told from either
  // answer.
  std::memset(buffer, 0x7f, sizeof(buffer));
  chunk.incore(buffer, 0, 2);

  EXPECT_EQ(chunk.pages_touched(0, 2), 2u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 1);
  EXPECT_EQ(buffer[2], 0x7f);
  EXPECT_TRUE(chunk.is_incore(0, 2));

  // The third page was dropped.
  EXPECT_FALSE(chunk.is_incore(1, page + 1));
  // Data offset 1 is the start of the second page, so page bytes from there end at its last byte.
  // One byte more, as above, reaches the dropped page.
  EXPECT_TRUE(chunk.is_incore(1, page));
}

}  // namespace
