// "vandrel get" into storage that cannot take the data: a file system that
// fills up, a file made immutable; "vandrel check" of a sparse file on a
// full file system; and "vandrel seed" of a file that
// someone else cuts short or modifies. The transfer ends with the storage
// error that names the file and the cause and a failure status, never with
// a signal from an access through a mapping that the disk cannot back.

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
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

  static bool is_root() { return ::geteuid() == 0; }

  // Mounts a 4 MiB tmpfs on out; returns why it could not, empty when it
  // did.
  std::string mount_small_file_system() {
    if (!is_root())
      return "mounting a small file system needs root";
    const RunResult mounted = run_program({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", m_dir / "out"},
                                          "/dev/null", m_dir / "mount.err", 10);
    if (mounted.status != 0)
      return "no tmpfs: " + mounted.err;
    m_mounted = true;
    return std::string();
  }

  // Runs a seed of the data and "vandrel get" of it into out.
  RunResult get() {
    Child seed({VANDREL_CLI_PATH, "seed", m_dir / "f.torrent", m_dir / "seed", "--port", "0"}, m_dir / "seed.err");
    const uint16_t port = listening_port(m_dir / "seed.err");
    EXPECT_TRUE(accepts_connections(port)) << m_dir.read("seed.err");
    return run_program({VANDREL_CLI_PATH, "get", m_dir / "f.torrent", "-o", m_dir / "out", "--peer",
                        "127.0.0.1:" + std::to_string(port), "--port", "0"},
                       m_dir / "get.out", m_dir / "get.err", 60);
  }

  TempDir m_dir;
  bool m_mounted = false;
};

TEST_F(StorageFaultTest, a_file_system_that_fills_up_ends_the_download_with_its_error) {
  const std::string unmounted = mount_small_file_system();
  if (!unmounted.empty())
    GTEST_SKIP() << unmounted;

  const RunResult result = get();
  EXPECT_EQ(result.status, 1) << "killed by a signal when -1\n" << result.err;
  EXPECT_NE(
    result.err.find("vandrel: f.bin: File chunk write error: " + m_dir / "out/f.bin" + ": No space left on device.\n"),
    std::string::npos)
    << result.err;
}

// The file has its full length, but sparse, on a tmpfs that another file
// filled: a read of a hole through a mapping needs a page there, which the
// file system cannot give. The check names that cause, not a truncation.
TEST_F(StorageFaultTest, a_check_on_a_full_file_system_names_the_cause) {
  const std::string unmounted = mount_small_file_system();
  if (!unmounted.empty())
    GTEST_SKIP() << unmounted;
  m_dir.write("out/f.bin", "");
  ASSERT_EQ(::truncate((m_dir / "out/f.bin").c_str(), data_size), 0);
  const int filler = ::open((m_dir / "out/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(filler, 0);
  const std::string block(1 << 16, 'f');
  for (int i = 0; i != 1024 && ::write(filler, block.data(), block.size()) > 0; i++) {
  }
  ::close(filler);

  const RunResult result =
    run_program({VANDREL_CLI_PATH, "check", m_dir / "f.torrent", m_dir / "out"}, m_dir / "check.out",
                m_dir / "check.err", 60);
  EXPECT_EQ(result.status, 2) << "killed by a signal when -1\n" << result.err;
  EXPECT_NE(result.err.find("vandrel: " + m_dir / "out/f.bin" + ": No space left on device\n"), std::string::npos)
    << result.err;
}

TEST_F(StorageFaultTest, an_immutable_file_ends_the_download_with_its_error) {
  if (!is_root())
    GTEST_SKIP() << "the immutable flag needs root";
  m_dir.write("out/f.bin", "");
  ASSERT_EQ(::truncate((m_dir / "out/f.bin").c_str(), data_size), 0);
  if (run_program({"chattr", "+i", m_dir / "out/f.bin"}, "/dev/null", "/dev/null", 10).status != 0)
    GTEST_SKIP() << "the file system takes no immutable flag";

  const RunResult result = get();
  run_program({"chattr", "-i", m_dir / "out/f.bin"}, "/dev/null", "/dev/null", 10);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(
    result.err.find("vandrel: f.bin: File chunk write error: " + m_dir / "out/f.bin" + ": Operation not permitted.\n"),
    std::string::npos)
    << result.err;
}

// While a leech downloads, the seed's file is cut to half its length or
// given another modification time: the seed stops serving it and exits 1
// with the error that names it. What the seed says depends on where it
// meets the change first, so only the file is asserted for the cut.
TEST_F(StorageFaultTest, a_seed_whose_file_changes_exits_naming_it) {
  const std::string data = m_dir / "seed/f.bin";
  const struct {
    const char* name;
    std::function<void()> change;
    std::string cause;  // empty: any
  } cases[] = {
    {"cut", [&] { ASSERT_EQ(::truncate(data.c_str(), data_size / 2), 0); }, ""},
    {"touched",
     [&] {
       const timespec old_times[2] = {{1000, 0}, {1000, 0}};
       ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), old_times, 0), 0);
     },
     "the file changed on disk after its data was verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.write("seed/f.bin", std::string(data_size, 'v'));
    const std::string out = m_dir / c.name;
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);

    Child seed({VANDREL_CLI_PATH, "seed", m_dir / "f.torrent", m_dir / "seed", "--port", "0"}, m_dir / "seed.err");
    const uint16_t port = listening_port(m_dir / "seed.err");
    ASSERT_TRUE(accepts_connections(port)) << m_dir.read("seed.err");
    Child leech({VANDREL_CLI_PATH, "get", m_dir / "f.torrent", "-o", out, "--peer", "127.0.0.1:" + std::to_string(port),
                 "--port", "0"},
                m_dir / "get.err");
    // Blocks are taken for the first piece the seed sends, so the seed has
    // checked its data by then.
    const auto has_data = [&out] {
      struct stat st;
      return ::stat((out + "/f.bin").c_str(), &st) == 0 && st.st_blocks != 0;
    };
    for (int i = 0; i != 1000 && !has_data(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has_data()) << m_dir.read("get.err");

    c.change();
    const int status = seed.wait(30);
    const std::string err = m_dir.read("seed.err");
    EXPECT_EQ(status, 1) << "killed by a signal when -1\n" << err;
    // The error is the last line; it names the file.
    const size_t line = err.rfind("\nvandrel: f.bin: ");
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.find(data + ": " + c.cause, line), std::string::npos) << err;
  }
}

}  // namespace
