// A trackerless torrent found through the DHT node of a program that no one
// here wrote, and through that node alone: on hosts of their own (network
// namespaces), the other program (aria2c, transmission-daemon or
// qbittorrent-nox) runs its DHT on host 1, a `vandrel seed` on host 2
// announces into it, and a `vandrel get` on host 3, whose copy of the
// torrent names only that node in its "nodes", finds the seed and
// completes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/aria2.h"
#include "support/child.h"
#include "support/dht_node.h"
#include "support/elapsed.h"
#include "support/log_tail.h"
#include "support/netns.h"
#include "support/qbittorrent.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "support/transmission.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t dht_port = 6881;
constexpr int program_seconds = 240;
const std::string listen_ports = std::to_string(dht_port) + "-" + std::to_string(dht_port);

class DhtOtherNodeTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifdef VANDREL_SANITIZED
    GTEST_SKIP() << "run in the release build only";
#endif
    const std::string missing = Netns::unavailable();
    if (!missing.empty())
      GTEST_SKIP() << missing;
    for (const char* program : {"aria2c", "transmission-daemon", "transmission-remote", "qbittorrent-nox", "curl"})
      if (run_program({"sh", "-c", std::string("command -v ") + program}, m_dir / "which.out", m_dir / "which.err", 10)
            .status != 0)
        GTEST_SKIP() << program << " is not installed";
    m_net.reset(new Netns(3, program_seconds));

    std::mt19937 random(std::random_device{}());
    ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
    m_dir.write("seed/data.bin", random_bytes(random, 1 << 20));
    const RunResult made =
      run_program({VANDREL_CLI_PATH, "make", m_dir / "seed/data.bin", "-o", m_dir / "plain.torrent"},
                  m_dir / "make.out", m_dir / "make.err", 60);
    ASSERT_EQ(made.status, 0) << made.err;
    m_dir.write("data.torrent", with_dht_nodes(m_dir.read("plain.torrent"), {node()}));
  }

  const NetnsHost& host(size_t n) const {
    return m_net->host(n);
  }
  std::string node() const {
    return host(1).address + ":" + std::to_string(dht_port);
  }

  std::unique_ptr<Child> vandrel(size_t n, std::vector<std::string> args, const std::string& name) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    args.insert(args.end(),
                {"--port", listen_ports, "--bind", host(n).address, "--state", m_dir / ("state-" + name), "-v"});
    return m_net->start(host(n), args, m_dir / (name + ".log"), program_seconds);
  }

  // The seed announces through the other node; the get, which knows only
  // the torrent's "nodes", must then complete. logs: the other program's.
  void seed_and_get(const std::function<std::string()>& logs) {
    std::unique_ptr<Child> seed = vandrel(2, {"seed", m_dir / "data.torrent", m_dir / "seed"}, "seed");
    // The seed's search ends once it has announced; the node may still be
    // starting, and a search that found no one is made again soon.
    const Clock::time_point begin = Clock::now();
    while (m_dir.read("seed.log").find("DHT search: ") == std::string::npos && seconds_since(begin) < 150)
      ::usleep(200000);
    ASSERT_NE(m_dir.read("seed.log").find("DHT search: "), std::string::npos) << m_dir.read("seed.log") << logs();

    const Clock::time_point get_start = Clock::now();
    std::unique_ptr<Child> get = vandrel(3, {"get", m_dir / "data.torrent", "-o", m_dir / "get"}, "get");
    EXPECT_EQ(get->wait(150), 0) << tail_text("get", m_dir.read("get.log"), 40)
                                 << tail_text("seed", m_dir.read("seed.log"), 20) << logs();
    std::printf("[ figures  ] the get started %.1f s after the seed, once its search ended, and completed in %.1f s\n",
                seconds_since(begin) - seconds_since(get_start), seconds_since(get_start));
    EXPECT_TRUE(m_dir.read("get/data.bin") == m_dir.read("seed/data.bin"));
    seed->signal(SIGINT);
    seed->wait(15);
  }

  TempDir m_dir;
  std::unique_ptr<Netns> m_net;
};

TEST_F(DhtOtherNodeTest, Aria2cNode) {
  // aria2c runs its DHT only with a torrent: it seeds one of its own.
  TempDir logs;
  ASSERT_EQ(::mkdir((m_dir / "other").c_str(), 0755), 0);
  m_dir.write("other/other.bin", std::string(65536, 'o'));
  ASSERT_EQ(run_program({VANDREL_CLI_PATH, "make", m_dir / "other/other.bin", "-o", m_dir / "other.torrent"},
                        m_dir / "make.out", m_dir / "make.err", 60)
              .status,
            0);
  Aria2Options options(program_seconds);
  options.address = host(1).address;
  options.prefix = host(1).exec();
  options.dht = true;
  options.log_level = "info";
  Aria2 aria2(m_dir / "other.torrent", m_dir / "other", dht_port, true, logs, options);
  seed_and_get([&] { return tail_text("aria2c (DHT)", logs.read("aria2c-info.log"), 30, "DHT"); });
}

TEST_F(DhtOtherNodeTest, TransmissionNode) {
  TransmissionDht dht;
  dht.enabled = true;
  Transmission transmission(dht_port, 9091, program_seconds, host(1).address, host(1).exec(), 0, false, dht);
  seed_and_get([&] { return tail_text("transmission-daemon", transmission.log()); });
}

TEST_F(DhtOtherNodeTest, QbittorrentNode) {
  QbittorrentOptions options;
  options.dht = true;
  options.encryption = 0;
  options.address = host(1).address;
  Qbittorrent qbittorrent(host(1).exec(), dht_port, program_seconds, 8080, options);
  seed_and_get([&] { return tail_text("qbittorrent-nox", qbittorrent.log()); });
}

}  // namespace
