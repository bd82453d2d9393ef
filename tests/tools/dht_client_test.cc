// The client's DHT as programs on loopback addresses of their own: `vandrel
// dht` nodes that find each other and keep what they learned in their
// state directories, and a torrent without trackers downloaded through the
// DHT alone.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

std::string
address(int n) {
  return "127.0.0." + std::to_string(n);
}

uint32_t
address_number(int n) {
  return 0x7f000000u + uint32_t(n);
}

class DhtClientTest : public ::testing::Test {
protected:
  // A `vandrel dht` node on 127.0.0.n, on a UDP port the system chooses
  // (port() says which), with a state directory of its own, bootstrapped
  // from the given nodes.
  std::unique_ptr<Child> dht_node(int n, const std::vector<std::string>& bootstrap = {}) {
    std::vector<std::string> args{VANDREL_CLI_PATH, "dht",     "--port", "0",        "--bind",
                                  address(n),       "--state", state(n), "--verbose"};
    for (const std::string& node : bootstrap)
      args.insert(args.end(), {"--dht-node", node});
    return std::unique_ptr<Child>(new Child(args, log(n), 60));
  }

  std::string state(int n) const { return m_dir / ("state" + std::to_string(n)); }
  std::string log(int n) const { return m_dir / ("log" + std::to_string(n) + ".txt"); }
  // The UDP port node n said it took, 0 when it said none.
  uint16_t port(int n) const { return listening_ports(log(n)).udp; }
  std::string endpoint(int n) const { return address(n) + ":" + std::to_string(port(n)); }

  // The DHT cache a node left, or none.
  vandrel::Object cache(int n) const {
    std::ifstream input(state(n) + "/dht.cache", std::ios::binary);
    vandrel::Object object;
    input >> object;
    return input.fail() ? vandrel::Object() : object;
  }

  // Whether the cache lists a node at 127.0.0.n:port.
  static bool lists(const vandrel::Object& cache, int n, uint16_t port) {
    if (!cache.is_map() || !cache.has_key_map("nodes"))
      return false;
    for (const auto& node : cache.get_key_map("nodes"))
      if (node.second.get_key_value("i") == address_number(n) && node.second.get_key_value("p") == port)
        return true;
    return false;
  }

  static void stop(Child* child) {
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(10), 128 + SIGINT);
  }

  TempDir m_dir;
};

}  // namespace

// Two nodes, the second told of the first: each ends up in the other's
// cache, which a restart reads again with the same identity.
TEST_F(DhtClientTest, NodesFindEachOtherAndKeepWhatTheyLearned) {
  std::unique_ptr<Child> first = dht_node(2);
  const uint16_t first_port = port(2);
  ASSERT_NE(first_port, 0) << m_dir.read("log2.txt");
  std::unique_ptr<Child> second = dht_node(3, {endpoint(2)});
  const uint16_t second_port = port(3);
  ASSERT_NE(second_port, 0) << m_dir.read("log3.txt");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop(second.get());
  stop(first.get());

  const vandrel::Object first_cache = cache(2);
  const vandrel::Object second_cache = cache(3);
  ASSERT_TRUE(second_cache.is_map()) << m_dir.read("log3.txt");
  EXPECT_EQ(second_cache.get_key_string("self_id").size(), 20u);
  EXPECT_TRUE(lists(second_cache, 2, first_port)) << m_dir.read("log3.txt");
  EXPECT_TRUE(lists(first_cache, 3, second_port)) << m_dir.read("log2.txt");

  // Restarted, the node keeps its id and its nodes; a damaged cache is
  // reported and replaced.
  std::unique_ptr<Child> again = dht_node(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop(again.get());
  EXPECT_EQ(cache(3).get_key_string("self_id"), second_cache.get_key_string("self_id"));
  EXPECT_TRUE(lists(cache(3), 2, first_port));

  std::ofstream(state(3) + "/dht.cache", std::ios::binary) << "d7:self_id";
  std::unique_ptr<Child> damaged = dht_node(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop(damaged.get());
  EXPECT_NE(m_dir.read("log3.txt").find("is damaged"), std::string::npos) << m_dir.read("log3.txt");
  EXPECT_EQ(cache(3).get_key_string("self_id").size(), 20u);
}

// Nodes started at the same moment, each told only of the first, which
// may not listen yet when they first ping it: every one of them still
// comes to know all the others.
TEST_F(DhtClientTest, NodesStartedAtOnceAllFindEachOther) {
  const uint32_t network = loopback::own_network();
  const auto at = [network](int n) { return loopback::dotted(network + uint32_t(n)); };
  const int count = 8;
  std::vector<std::unique_ptr<Child>> nodes;
  for (int n = 1; n <= count; ++n) {
    std::vector<std::string> args{VANDREL_CLI_PATH, "dht",    "--port",   "6881", "--bind", at(n),
                                  "--state",        state(n), "--verbose"};
    if (n != 1)
      args.insert(args.end(), {"--dht-node", at(1) + ":6881"});
    nodes.emplace_back(new Child(args, log(n), 120));
  }

  // The statistics line "DHT: N nodes ..." comes every 30 s while it changes.
  const auto known = [this](int n) {
    const std::string text = m_dir.read("log" + std::to_string(n) + ".txt");
    const size_t line = text.rfind("DHT: ");
    return line == std::string::npos ? 0 : std::atoi(text.c_str() + line + 5);
  };
  const auto all_known = [&] {
    for (int n = 1; n <= count; ++n)
      if (known(n) < count - 1)
        return false;
    return true;
  };
  for (int i = 0; i < 100 && !all_known(); ++i)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int n = 1; n <= count; ++n)
    EXPECT_EQ(known(n), count - 1) << m_dir.read("log" + std::to_string(n) + ".txt");
  for (const auto& node : nodes)
    stop(node.get());
}

// A seed and a leech that know only a DHT node, with a torrent without
// trackers: one finds the other through the DHT and the leech completes.
TEST_F(DhtClientTest, TorrentWithoutTrackersDownloadsThroughTheDht) {
  TempDir data;
  TestTorrent files;
  files.name = "data.bin";
  files.single_size = 4 << 20;
  vandrel::Object metainfo = files.create(data);
  metainfo.erase_key("announce");
  std::ostringstream bytes;
  bytes << metainfo;
  m_dir.write("data.torrent", bytes.str());

  std::unique_ptr<Child> dht = dht_node(2);
  const std::string node = endpoint(2);
  ASSERT_NE(port(2), 0) << m_dir.read("log2.txt");

  Child seed({VANDREL_CLI_PATH, "seed", m_dir / "data.torrent", data.path(), "--port", "0", "--bind", address(3),
              "--dht-node", node, "--state", state(3), "--verbose"},
             log(3), 240);

  TempDir out;
  Child get({VANDREL_CLI_PATH, "get", m_dir / "data.torrent", "-o", out.path(), "--port", "0", "--bind", address(4),
             "--dht-node", node, "--state", state(4), "--verbose"},
            log(4), 200);
  EXPECT_EQ(get.wait(200), 0) << m_dir.read("log4.txt") << "\nseed:\n" << m_dir.read("log3.txt");
  EXPECT_EQ(out.read("data.bin"), data.read("data.bin"));

  stop(&seed);
  stop(dht.get());
}
