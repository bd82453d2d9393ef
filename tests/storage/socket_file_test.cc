/*
 * Checks SocketFile on real files in a temporary directory made for each test: opening, resizing
 * and mapping parts of a file as a MemoryChunk. The fixture writes and reads files through
 * descriptors of its own, so its view does not depend on how m_file is open. Two kinds of failure
 * are kept apart: a request that cannot be met gives false or an invalid chunk, while a closed
 * file or missing protection flags throws internal_error.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/socket_file.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

const uint32_t page = MemoryChunk::page_size();
const int rw = MemoryChunk::prot_read | MemoryChunk::prot_write;

// A temporary directory removed with everything in it; m_file is closed at
// the end.
class SocketFileTest : public ::testing::Test {
protected:
  SocketFileTest() {
    char dir[] = "/tmp/vandrel-socket-file-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  ~SocketFileTest() override {
    m_file.close();
    std::filesystem::remove_all(m_dir);
  }

  std::string path(const char* name) const { return m_dir + "/" + name; }

  void write_file(const char* name, const std::string& content) {
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  std::string read_file(const char* name, off_t offset, size_t length) {
    std::string bytes(length, '\0');
    int fd = ::open(path(name).c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, &bytes[0], length, offset), static_cast<ssize_t>(length));
    ::close(fd);
    return bytes;
  }

  std::string m_dir;
  SocketFile m_file;
};

TEST_F(SocketFileTest, OpenGivesTheAccessProtAsksFor) {
  write_file("data", "12345");

  struct Case {
    int prot, access;
  } cases[] = {
    {MemoryChunk::prot_read, O_RDONLY},
    {MemoryChunk::prot_write, O_WRONLY},
    {rw, O_RDWR},
  };

  // m_file stays open between rounds, so the later open() calls start from an open file and fd()
  // must still show the new access. O_RDONLY is 0 on Linux, so the mode is masked and compared,
  // not tested as a bit.
  for (const Case& c : cases) {
    ASSERT_TRUE(m_file.open(path("data"), c.prot, 0)) << c.prot;
    EXPECT_EQ(::fcntl(m_file.fd(), F_GETFL) & O_ACCMODE, c.access) << c.prot;
    EXPECT_EQ(::fcntl(m_file.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.prot;
  }

  EXPECT_EQ(error_text<internal_error>([&] { m_file.open(path("data"), 0, 0); }),
            "vandrel::SocketFile::open(...) Tried to open file with no protection flags");

  m_file.close();
  EXPECT_FALSE(m_file.is_open());
  EXPECT_EQ(m_file.fd(), -1);
}

TEST_F(SocketFileTest, OpenCreatesOnlyWhenAsked) {
  // Cleared first so that a stale value cannot pass for the error of this call.
  errno = 0;
  EXPECT_FALSE(m_file.open(path("new"), rw, 0));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(m_file.is_open());

  // The default mode is 0666 less the umask.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(m_file.open(path("new"), rw, O_CREAT));
  ::umask(mask);

  struct stat st;
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // 0666 & ~022 is 0644: the umask takes the write bit from group and others. It is set around the
  // open so that the result does not depend on the environment.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(m_file.size(), 0u);
}

// A link in place of a data file is refused, whether its target exists or
// would be created through it.
TEST_F(SocketFileTest, OpenRefusesSymbolicLinks) {
  write_file("target", "secret");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("absent").c_str(), path("dangling").c_str()), 0);

  errno = 0;
  EXPECT_FALSE(m_file.open(path("link"), rw, 0));
  EXPECT_EQ(errno, ELOOP);

  errno = 0;
  EXPECT_FALSE(m_file.open(path("dangling"), rw, O_CREAT));
  EXPECT_EQ(errno, ELOOP);
  // An open with O_CREAT that followed the dangling link would have created this file.
  EXPECT_FALSE(std::filesystem::exists(path("absent")));
}

TEST_F(SocketFileTest, ClosedFileIsRefused) {
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
    {[&] { m_file.size(); }, "SocketFile::size() called on a closed file"},
    {[&] { m_file.set_size(1); }, "SocketFile::set_size() called on a closed file"},
    {[&] { m_file.create_chunk(0, 1, rw, MemoryChunk::map_shared); },
     "SocketFile::get_chunk() called on a closed file"},
  };

  for (const Case& c : cases)
    EXPECT_EQ(error_text<internal_error>(c.call), c.message);
}

TEST_F(SocketFileTest, SetSizeTruncatesAndExtends) {
  write_file("data", "12345");
  ASSERT_TRUE(m_file.open(path("data"), rw, 0));
  EXPECT_EQ(m_file.size(), 5u);

  EXPECT_TRUE(m_file.set_size(3 * page + 1));
  EXPECT_EQ(m_file.size(), 3 * page + 1);
  EXPECT_TRUE(m_file.set_size(2));
  EXPECT_EQ(m_file.size(), 2u);
  EXPECT_EQ(read_file("data", 0, 2), "12");
  EXPECT_TRUE(m_file.reserve(0, 2));
}

// A read-only descriptor can be neither truncated nor written: every size
// fails and the file keeps its length.
TEST_F(SocketFileTest, SetSizeFailsWhereTheFileCannotChange) {
  write_file("data", "12345");
  ASSERT_TRUE(m_file.open(path("data"), MemoryChunk::prot_read, 0));

  // 0 and 2 would shorten the five bytes and 10 would lengthen them, so both directions are
  // refused.
  for (uint64_t size : {0u, 2u, 10u})
    EXPECT_FALSE(m_file.set_size(size)) << size;

  EXPECT_EQ(m_file.size(), 5u);
}

// The null device cannot be truncated and its seek always lands on 0, so
// the last-byte write succeeds for a size of 1 only.
TEST_F(SocketFileTest, SetSizeFallsBackToWritingTheLastByte) {
  ASSERT_TRUE(m_file.open("/dev/null", rw, 0));

  // Size 1 seeks to 1 - 1 = 0, which is the position the device reports, so the write goes ahead.
  // Size 5 seeks to 4 but is told 0, so it fails.
  EXPECT_TRUE(m_file.set_size(1));
  EXPECT_FALSE(m_file.set_size(5));
}

// The file is a page and 100 bytes of a pattern.
TEST_F(SocketFileTest, CreateChunkMapsRangesInsideTheFile) {
  // 251 does not divide the page size, so bytes one page apart differ: with 4096-byte pages the
  // pattern shifts by 4096 % 251 = 80. A chunk mapped from the wrong page fails the comparison
  // below.
  std::string content(page + 100, '\0');
  for (size_t i = 0; i != content.size(); ++i)
    content[i] = static_cast<char>(i % 251);
  write_file("data", content);
  ASSERT_TRUE(m_file.open(path("data"), rw, 0));

  // The file ends at page + 100. From offset page, 100 bytes end exactly there and are mapped,
  // while 101 go one byte too far and are refused. A start at the end or beyond it is refused too,
  // as is an empty range.
  struct Case {
    uint64_t offset;
    uint32_t length;
    bool valid;
  } cases[] = {
    {0, 0, false},         {page + 101, 1, false}, {page + 100, 1, false}, {page, 101, false},  {page, 100, true},
    {0, page + 100, true}, {10, 20, true},         {page + 10, 50, true},  {page - 1, 2, true},
  };

  for (const Case& c : cases) {
    MemoryChunk chunk = m_file.create_chunk(c.offset, c.length, rw, MemoryChunk::map_shared);
    EXPECT_EQ(chunk.is_valid(), c.valid) << c.offset << "+" << c.length;

    if (!chunk.is_valid())
      continue;

    // mmap takes only page-aligned file offsets, so the mapping starts at the page boundary below
    // and ptr() skips the rest. Offset page + 10 is mapped from page, with ptr() 10 bytes in.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk.begin()) % page, 0u);
    EXPECT_EQ(chunk.ptr() - chunk.begin(), static_cast<ptrdiff_t>(c.offset % page));
    EXPECT_EQ(chunk.size(), c.length);
    EXPECT_EQ(chunk.prot(), rw);
    EXPECT_EQ(chunk.flags(), MemoryChunk::map_shared);
    EXPECT_EQ(std::memcmp(chunk.ptr(), content.data() + c.offset, c.length), 0) << c.offset << "+" << c.length;
    chunk.unmap();
  }
}

TEST_F(SocketFileTest, CreateChunkSharesWritesAndHonoursProtection) {
  write_file("data", "0123456789");
  ASSERT_TRUE(m_file.open(path("data"), rw, 0));

  // Covers bytes 4 to 6, so the write below replaces 456 and leaves the digits around it.
  MemoryChunk chunk = m_file.create_chunk(4, 3, rw, MemoryChunk::map_shared);
  ASSERT_TRUE(chunk.is_valid());
  m_file.close();

  // The mapping outlives the descriptor and is the file's own page cache.
  std::memcpy(chunk.ptr(), "abc", 3);
  EXPECT_EQ(read_file("data", 0, 10), "0123abc789");
  chunk.unmap();

  // A read-only descriptor cannot be mapped for writing.
  ASSERT_TRUE(m_file.open(path("data"), MemoryChunk::prot_read, 0));
  // The range itself is valid. A shared writable mapping needs a descriptor open for both reading
  // and writing, so mmap refuses this one.
  EXPECT_FALSE(m_file.create_chunk(0, 10, rw, MemoryChunk::map_shared).is_valid());
}

}  // namespace
