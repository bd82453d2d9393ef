// Loads and stores in a mapping of a file that another process truncated:
// the guard reports the faulting address and the process goes on, while a
// fault that is not the guard's goes to the action installed before it.

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "storage/mapped_access.h"
#include "storage/memory_chunk.h"
#include "support/temp_dir.h"

using namespace vandrel;

namespace {

const uint32_t page = MemoryChunk::page_size();

// A file of two pages of 'm', mapped shared, then cut to its first page:
// the second page of the mapping has no file behind it.
class MappedAccessTest : public ::testing::Test {
protected:
  MappedAccessTest() {
    m_dir.write("data", std::string(2 * page, 'm'));
    m_fd = ::open((m_dir / "data").c_str(), O_RDWR);
    m_map = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0));
    EXPECT_NE(m_map, MAP_FAILED);
    EXPECT_EQ(::ftruncate(m_fd, page), 0);
  }
  ~MappedAccessTest() override {
    ::munmap(m_map, 2 * page);
    ::close(m_fd);
  }

  // A load of the byte at offset, through the guard of the whole mapping.
  const char* load(uint32_t offset, char* byte) {
    auto op = [this, offset, byte] { *byte = *static_cast<volatile char*>(m_map + offset); };
    return guarded_access(m_map, m_map + 2 * page, op);
  }

  TempDir m_dir;
  int m_fd;
  char* m_map;
};

}  // namespace

TEST_F(MappedAccessTest, FaultPastTheNewEndIsReportedAndTheProcessGoesOn) {
  char byte = 0;
  EXPECT_EQ(load(10, &byte), nullptr);
  EXPECT_EQ(byte, 'm');

  // Caught every time, and a store the same as a load.
  for (int i = 0; i != 3; ++i)
    EXPECT_EQ(load(page + 10, &byte), m_map + page + 10);
  auto store = [this] { *static_cast<volatile char*>(m_map + page + 20) = 'x'; };
  EXPECT_EQ(guarded_access(m_map, m_map + 2 * page, store), m_map + page + 20);

  EXPECT_EQ(load(page - 1, &byte), nullptr);
  EXPECT_EQ(byte, 'm');
}

// The guard covers only its range: the same fault outside it ends the
// process as it would have without the guard, under the default action.
TEST_F(MappedAccessTest, FaultOutsideTheGuardedRangeRecursUnderThePreviousAction) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto store_past_range = [this] {
    const rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGBUS, SIG_DFL);
    auto op = [this] { *static_cast<volatile char*>(m_map + page) = 'x'; };
    guarded_access(m_map, m_map + page, op);
  };
  EXPECT_EXIT(store_past_range(), ::testing::KilledBySignal(SIGBUS), "");
}

// A SIGBUS sent by a process is never the guard's: the handler the client
// had reaches it.
TEST_F(MappedAccessTest, SentSignalGoesToTheHandlerInstalledBefore) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto raise_after_access = [this] {
    struct sigaction action = {};
    action.sa_handler = [](int) { ::_exit(3); };
    ::sigaction(SIGBUS, &action, nullptr);
    char byte;
    load(0, &byte);
    ::raise(SIGBUS);
  };
  EXPECT_EXIT(raise_after_access(), ::testing::ExitedWithCode(3), "");
}
