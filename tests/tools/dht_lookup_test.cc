// Trackerless downloads whose only way to the seed is one DHT node: a node
// that knows nothing but the seed's announce (and answers with a "nodes"
// list of the asker alone and a top-level "ip"), and a `vandrel dht` node
// that comes back on another port after a restart, while the seed and the
// get still hold caches that name it where it was.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/dht_node.h"
#include "support/elapsed.h"
#include "support/lone_dht_node.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using Clock = std::chrono::steady_clock;

namespace {

class DhtLookupTest : public ::testing::Test {
protected:
  // NAME.bin (1 MiB) in DIR and its torrent NAME.torrent without trackers,
  // "nodes" naming the nodes; the info hash in *hash (20 bytes).
  void make_torrent(const TempDir& dir, const std::string& name, const std::vector<std::string>& nodes,
                    std::string* hash, unsigned int seed) {
    TestTorrent files;
    files.name = name + ".bin";
    files.single_size = 1 << 20;
    vandrel::Object metainfo = files.create(dir, seed);
    metainfo.erase_key("announce");
    *hash = vandrel::object_sha1(&metainfo.get_key("info"));
    m_dir.write(name + ".torrent", with_dht_nodes(encode_bencode(metainfo), nodes));
  }

  // `vandrel ARGS` on a loopback address of its own (the same for every
  // run of one name) with its state in state-NAME and its -v output in
  // NAME.log.
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& name, int seconds = 240) {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    args.insert(args.end(),
                {"--port", "0", "--bind", address(name), "--state", m_dir / ("state-" + name), "--verbose"});
    return std::unique_ptr<Child>(new Child(args, log(name), seconds));
  }
  std::string log(const std::string& name) const { return m_dir / (name + ".log"); }
  std::string address(const std::string& name) {
    if (!m_addresses.count(name))
      m_addresses[name] = loopback::dotted(loopback::own_address());
    return m_addresses[name];
  }
  std::string endpoint(const std::string& name) {
    return address(name) + ":" + std::to_string(listening_ports(log(name)).udp);
  }

  static void stop(Child* child) {
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(15), 128 + SIGINT);
  }

  // Runs a get of NAME.torrent into get-NAME until it exits; its status.
  int get(const std::string& name, const std::vector<std::string>& extra, const std::string& state, double* seconds) {
    std::vector<std::string> args{"get", m_dir / (name + ".torrent"), "-o", m_dir / ("get-" + name)};
    args.insert(args.end(), extra.begin(), extra.end());
    const Clock::time_point begin = Clock::now();
    const int status = start(args, state)->wait(150);
    *seconds = seconds_since(begin);
    return status;
  }

  TempDir m_dir;
  std::map<std::string, std::string> m_addresses;
};

// The node answers as one alone in its DHT: the get's search meets only
// nodes that answered, whose replies name the get itself or no node at
// all, and must still ask them for peers.
TEST_F(DhtLookupTest, GetFindsTheSeedThroughANodeThatKnowsOnlyItsAnnounce) {
  for (const bool names_requester : {true, false}) {
    SCOPED_TRACE(names_requester ? "nodes naming the get" : "no nodes");
    LoneDhtNode node(loopback::own_address(), names_requester);
    TempDir data;
    std::string hash;
    const std::string name = names_requester ? "one" : "two";
    make_torrent(data, name, {node.endpoint()}, &hash, names_requester ? 1 : 2);

    std::unique_ptr<Child> seed = start({"seed", m_dir / (name + ".torrent"), data.path()}, "seed-" + name);
    const Clock::time_point begin = Clock::now();
    while (node.peers(hash).empty() && seconds_since(begin) < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(node.peers(hash).empty()) << m_dir.read("seed-" + name + ".log");

    double seconds = 0;
    EXPECT_EQ(get(name, {}, "get-" + name, &seconds), 0) << m_dir.read("get-" + name + ".log");
    EXPECT_TRUE(m_dir.read("get-" + name + "/" + name + ".bin") == data.read(name + ".bin"));
    EXPECT_GT(node.received("get_peers"), 1);
    std::printf("[ figures  ] %s: the get completed in %.1f s\n", name.c_str(), seconds);
    // Its completed announce, cut short by the exit, is no news.
    const std::string get_log = m_dir.read("get-" + name + ".log");
    EXPECT_EQ(get_log.find("DHT search unsuccessful"), std::string::npos) << get_log;
    stop(seed.get());
  }
}

// Seed and get know only a `vandrel dht` node given with --dht-node; they
// run twice, the node restarted in between on another port, so that in the
// second run their caches name a node that is gone.
TEST_F(DhtLookupTest, RestartWithACacheOfNodesThatAreGoneFindsThePeerThroughTheGivenNode) {
  TempDir data;
  std::string hash;
  for (int run = 1; run <= 2; ++run) {
    const std::string name = "run" + std::to_string(run);
    make_torrent(data, name, {}, &hash, unsigned(run));
    std::unique_ptr<Child> dht = start({"dht"}, "dht");
    ASSERT_NE(listening_ports(log("dht")).udp, 0) << m_dir.read("dht.log");
    const std::string node = endpoint("dht");

    std::unique_ptr<Child> seed = start({"seed", m_dir / (name + ".torrent"), data.path(), "--dht-node", node}, "seed");
    // The get starts once the seed's first search (its announce) ended:
    // two searches at the same moment would not see each other.
    const Clock::time_point begin = Clock::now();
    while (m_dir.read("seed.log").find("DHT search: ") == std::string::npos && seconds_since(begin) < 90)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("[ figures  ] run %d: the seed's search ended after %.1f s\n", run, seconds_since(begin));
    double seconds = 0;
    EXPECT_EQ(get(name, {"--dht-node", node}, "get", &seconds), 0) << m_dir.read("get.log") << m_dir.read("seed.log");
    EXPECT_TRUE(m_dir.read("get-" + name + "/" + name + ".bin") == data.read(name + ".bin"));
    std::printf("[ figures  ] run %d: the get completed in %.1f s\n", run, seconds);
    stop(seed.get());
    stop(dht.get());
    // What the second run starts from.
    EXPECT_FALSE(dht_cache_nodes(m_dir.read("state-get/dht.cache")).empty());
  }
}

}  // namespace
