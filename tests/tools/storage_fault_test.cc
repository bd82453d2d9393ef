// "vandrel get" into storage that cannot take the data: a file system that
// fills up, a file made immutable. The download ends with the storage
// error that names the cause and a failure status, never with a signal
// from a write through a mapping that the disk cannot back.

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t data_size = 8 << 20;

class StorageFaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m_dir / "out").c_str(), 0755), 0);
    m_dir.write("seed/f.bin", std::string(data_size, 'v'));
    const RunResult made = run_program({VANDREL_CLI_PATH, "make", m_dir / "seed/f.bin", "-o", m_dir / "f.torrent",
                                        "--piece-size", "256K", "--tracker", "http://127.0.0.1:1/announce"},
                                       m_dir / "make.out", m_dir / "make.err");
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void TearDown() override {
    if (m_mounted)
      run_program({"umount", m_dir / "out"}, "/dev/null", "/dev/null", 10);
  }

  // Runs a seed of the data and "vandrel get" of it into out.
  RunResult get() {
    const uint16_t port = loopback::free_ports(2);
    Child seed({VANDREL_CLI_PATH, "seed", m_dir / "f.torrent", m_dir / "seed", "--port", std::to_string(port)},
               m_dir / "seed.err");
    EXPECT_TRUE(accepts_connections(port));
    return run_program({VANDREL_CLI_PATH, "get", m_dir / "f.torrent", "-o", m_dir / "out", "--peer",
                        "127.0.0.1:" + std::to_string(port), "--port", std::to_string(port + 1)},
                       m_dir / "get.out", m_dir / "get.err", 60);
  }

  TempDir m_dir;
  bool m_mounted = false;
};

TEST_F(StorageFaultTest, a_file_system_that_fills_up_ends_the_download_with_its_error) {
  const RunResult mounted =
    run_program({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", m_dir / "out"}, "/dev/null", m_dir / "mount.err", 10);
  if (mounted.status != 0)
    GTEST_SKIP() << "no tmpfs: " << mounted.err;
  m_mounted = true;

  const RunResult result = get();
  EXPECT_EQ(result.status, 1) << "killed by a signal when -1\n" << result.err;
  EXPECT_NE(result.err.find("f.bin: File chunk write error: No space left on device."), std::string::npos)
    << result.err;
}

TEST_F(StorageFaultTest, an_immutable_file_ends_the_download_with_its_error) {
  m_dir.write("out/f.bin", "");
  ASSERT_EQ(::truncate((m_dir / "out/f.bin").c_str(), data_size), 0);
  if (run_program({"chattr", "+i", m_dir / "out/f.bin"}, "/dev/null", "/dev/null", 10).status != 0)
    GTEST_SKIP() << "the file system takes no immutable flag";

  const RunResult result = get();
  run_program({"chattr", "-i", m_dir / "out/f.bin"}, "/dev/null", "/dev/null", 10);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("f.bin: File chunk write error: Operation not permitted."), std::string::npos)
    << result.err;
}

} // namespace
