// "vandrel get --peer" keeps dialling a given peer that is not there: one
// that refuses beside one that serves on the same host, a seed that comes
// up after the download started, and a seed killed in the middle of the
// download and started again on the same port; "vandrel seed --peer" a
// leech that comes up after it. Each download must end with the seed's
// bytes.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int life = 120;  // seconds any program of a test may run

// Whether the two files hold the same bytes.
bool
same_bytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), x.size());
    second.read(y.data(), y.size());
    if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
      return false;
  }
  return first.eof() && second.eof();
}

// Bytes the file holds on disk; 0 while it does not exist.
uint64_t
allocated_bytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// Waits up to seconds for until() to hold, checking every 2 ms.
template <typename Until>
bool
wait_until(Until until, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!until()) {
    if (Clock::now() >= deadline)
      return false;
    ::usleep(2000);
  }
  return true;
}

class GetRedialTest : public ::testing::Test {
protected:
  // Writes size random bytes as data.bin and a torrent for them, whose
  // tracker refuses every announce. Throws when vandrel make fails.
  void make_data(size_t size) {
    std::mt19937_64 random(size);
    std::ofstream output(m_data / "data.bin", std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < size; written += block.size() * 8) {
      for (uint64_t& word : block)
        word = random();
      output.write(reinterpret_cast<const char*>(block.data()), std::min(size - written, block.size() * 8));
    }
    output.close();
    const RunResult made =
      run_program({VANDREL_CLI_PATH, "make", m_data / "data.bin", "-o", torrent(), "-t", "http://127.0.0.1:1/announce"},
                  m_dir / "make.txt", m_dir / "make.txt");
    if (made.status != 0)
      throw std::runtime_error("vandrel make failed: " + made.err);
  }

  std::string torrent() const { return m_dir / "data.torrent"; }

  // The programs run on an address of the test's own, where the ports are
  // known before they start: port n of it, and its endpoint as a peer.
  std::vector<std::string> on_port(unsigned int n) const {
    return {"--port", std::to_string(m_own.port(n)), "--bind", m_own.address};
  }
  std::string peer(unsigned int n) const { return m_own.endpoint(n); }

  std::unique_ptr<Child> seed(unsigned int port, const std::vector<std::string>& peers = {}) const {
    std::vector<std::string> args{VANDREL_CLI_PATH, "seed", torrent(), m_data.path()};
    const std::vector<std::string> network = on_port(port);
    args.insert(args.end(), network.begin(), network.end());
    for (const std::string& address : peers)
      args.insert(args.end(), {"--peer", address});
    return std::make_unique<Child>(args, m_dir / "seed.txt", life);
  }

  // Waits until the seed has checked its data and serves it.
  bool is_seeding() const {
    return wait_until([this] { return m_dir.read("seed.txt").find("data.bin  100.0%") != std::string::npos; }, 30);
  }

  std::unique_ptr<Child> get(const std::vector<std::string>& peers, unsigned int port) const {
    std::vector<std::string> args{VANDREL_CLI_PATH, "get", torrent(), "-o", m_dir / "out"};
    const std::vector<std::string> network = on_port(port);
    args.insert(args.end(), network.begin(), network.end());
    for (const std::string& address : peers)
      args.insert(args.end(), {"--peer", address});
    return std::make_unique<Child>(args, m_dir / "get.txt", life);
  }

  // Waits for get to end and expects a success with the seed's bytes.
  void expect_complete(Child* get, double seconds) const {
    EXPECT_EQ(get->wait(seconds), 0) << m_dir.read("get.txt");
    EXPECT_TRUE(same_bytes(m_dir / "out/data.bin", m_data / "data.bin"));
  }

  TempDir m_dir;   // the torrent, the output and what the programs print
  TempDir m_data;  // the seed's data
  const loopback::OwnHost m_own;
};

// A refused dial to one port of a host must not keep the download from
// another port of the same host.
TEST_F(GetRedialTest, a_dead_port_does_not_lock_out_a_live_one_on_the_same_host) {
  const unsigned int dead = 0, live = 1, own = 2;
  make_data(1 << 20);
  const auto seeding = seed(live);
  ASSERT_TRUE(is_seeding()) << m_dir.read("seed.txt");

  const auto download = get({peer(dead), peer(live)}, own);
  expect_complete(download.get(), 30);
}

TEST_F(GetRedialTest, a_seed_that_comes_up_later_is_found) {
  const unsigned int seed_port = 0, own = 1;
  make_data(1 << 20);

  const auto download = get({peer(seed_port)}, own);
  ASSERT_TRUE(wait_until([this] { return m_dir.read("get.txt").find("data.bin  0.0%") != std::string::npos; }, 10))
    << m_dir.read("get.txt");
  ::sleep(2);
  const auto seeding = seed(seed_port);
  expect_complete(download.get(), 30);
}

// A seed keeps dialling a given leech that is not up yet, so as to offer
// it the data.
TEST_F(GetRedialTest, a_seed_reaches_a_leech_that_comes_up_later) {
  const unsigned int seed_port = 0, own = 1;
  make_data(1 << 20);
  const auto seeding = seed(seed_port, {peer(own)});
  ASSERT_TRUE(is_seeding()) << m_dir.read("seed.txt");
  ::sleep(2);

  const auto download = get({}, own);
  expect_complete(download.get(), 30);
}

// The seed dies without a word when an eighth of the data is on disk and
// comes back on its port; the download picks up where it was.
TEST_F(GetRedialTest, a_seed_restarted_on_its_port_is_found_again) {
  const unsigned int seed_port = 0, own = 1;
  const size_t size = 256 << 20;
  make_data(size);
  auto seeding = seed(seed_port);
  ASSERT_TRUE(is_seeding()) << m_dir.read("seed.txt");

  const auto download = get({peer(seed_port)}, own);
  ASSERT_TRUE(wait_until([this, size] { return allocated_bytes(m_dir / "out/data.bin") >= size / 8; }, 30))
    << m_dir.read("get.txt");
  seeding->wait(0);  // SIGKILL to the seed's whole group
  ASSERT_EQ(m_dir.read("get.txt").find("100.0%"), std::string::npos) << "complete before the seed was killed";

  ASSERT_TRUE(wait_until([this] { return !is_listening(m_own.port(0), m_own.host); }, 5));
  seeding = seed(seed_port);
  expect_complete(download.get(), 90);
}

}  // namespace
