// The DHT against three DHT programs that no one here wrote. Every program
// runs on a host of its own (support/netns.h) and talks from an address in
// a /24 network of its own, 10.78.N.1/16 beside the host's 10.77.K.N/24:
// qbittorrent's routing table takes hardly any nodes from one /24, so that
// a DHT on one /24 would be a single node to it.
//
// Hosts 1 to 10 run "vandrel dht" nodes N1 to N10, with ids the test
// chooses, N2 to N10 bootstrapped from N1. Torrent one (one.bin) is seeded
// by aria2c A1 and fetched by "vandrel get" V; torrent two (two.bin) is
// seeded by "vandrel seed" S and fetched by aria2c A2, transmission-daemon T
// and qbittorrent-nox Q. Neither torrent names a tracker and no program is
// handed a peer: each finds the other side through the DHT alone. All of
// them bootstrap from N1, but V from N5; Q, which has no bootstrap setting,
// from the "nodes" list of its copy of torrent two.
//
// What the test holds them to:
// - V finds A1 through a DHT search and downloads its bytes;
// - A2, T and Q download S's bytes;
// - the routing tables of A1, A2, T and Q list N1: each names N1, with its
//   id and address, in its reply to a find_node for N1's id; the DHT files
//   that aria2c writes on exit list a vandrel node; Q, whose only way in was
//   N1, counts nodes; transmission's dht.dat, when it writes one (only with
//   far more nodes than these), lists a vandrel node;
// - the routing tables of our nodes, saved on exit, list A1, A2, T and Q.
// On a failure the test prints the ends of every program's log.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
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
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t data_size = 4 << 20;
// Every host has its own ports, so they can be the same everywhere.
constexpr uint16_t dht_port = 6881, transmission_rpc_port = 9091, qbittorrent_web_port = 8080;
constexpr size_t node_count = 10;
// Hosts 1 to 10 are the nodes; then:
constexpr size_t seed_host = 11, get_host = 12, aria2_seed_host = 13, aria2_leech_host = 14, transmission_host = 15,
                 qbittorrent_host = 16, host_count = 16;
// From the start until A1 and S must have announced their torrents (a
// few seconds: S searches again once its DHT has a node), and from the
// start of the leeches of torrent two until all of them, and V, must have
// completed.
constexpr double announce_seconds = 30, seed_announce_seconds = 90, transfer_seconds = 150;
// The listening port of S and V, their DHT's as well.
const std::string listen_ports = std::to_string(dht_port) + "-" + std::to_string(dht_port);
// The time limit of every program the test starts.
constexpr int program_seconds = 360;

// The address that host n talks from.
std::string
dht_address(size_t n) {
  return "10.78." + std::to_string(n) + ".1";
}

std::string
endpoint(size_t n) {
  return dht_address(n) + ":" + std::to_string(dht_port);
}

// Polls done every half second for up to seconds; whether it came true.
bool
wait_until(const std::function<bool()>& done, double seconds) {
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (seconds_since(start) >= seconds)
      return false;
    ::usleep(500000);
  }
  return true;
}

bool
contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DhtSwarmTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string missing = Netns::unavailable();
    if (!missing.empty())
      GTEST_SKIP() << missing;
    for (const char* program :
         {"python3", "aria2c", "transmission-daemon", "transmission-remote", "qbittorrent-nox", "curl"})
      if (run_program({"sh", "-c", std::string("command -v ") + program}, m_dir / "which.out", m_dir / "which.err", 10)
            .status != 0)
        GTEST_SKIP() << program << " is not installed";
    m_net.reset(new Netns(host_count, program_seconds));
    for (size_t n = 1; n <= host_count; ++n) {
      const RunResult added = m_net->run(host(n), {"ip", "addr", "add", dht_address(n) + "/16", "dev", "eth0"});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    ASSERT_EQ(m_net->run(host(1), {"ping", "-n", "-q", "-c", "1", "-W", "2", dht_address(host_count)}).status, 0);

    std::mt19937 random(std::random_device{}());
    for (size_t n = 1; n <= node_count; ++n)
      m_ids.push_back(random_bytes(random, 20));
    ASSERT_NO_FATAL_FAILURE(make_torrent(random, "one", &m_hashOne, &m_sha1One));
    ASSERT_NO_FATAL_FAILURE(make_torrent(random, "two", &m_hashTwo, &m_sha1Two));
  }

  const NetnsHost& host(size_t n) const { return m_net->host(n); }

  // NAME-seed/NAME.bin of random bytes and its trackerless NAME.torrent.
  void make_torrent(std::mt19937& random, const std::string& name, std::string* hex_hash, std::string* sha1) {
    ASSERT_EQ(::mkdir((m_dir / (name + "-seed")).c_str(), 0755), 0);
    const std::string data = random_bytes(random, data_size);
    m_dir.write(name + "-seed/" + name + ".bin", data);
    *sha1 = sha1_hex(data);
    const RunResult made = run_program({VANDREL_CLI_PATH, "make", m_dir / (name + "-seed/" + name + ".bin"), "-o",
                                        m_dir / (name + ".torrent"), "--piece-size", "256K"},
                                       m_dir / "make.out", m_dir / "make.err", 60);
    ASSERT_EQ(made.status, 0) << made.err;
    std::istringstream bytes(m_dir.read(name + ".torrent"));
    vandrel::Object metainfo;
    bytes >> metainfo;
    const std::string info_hash = vandrel::object_sha1(&metainfo.get_key("info"));
    *hex_hash = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()));
  }

  // The "vandrel" command on host n, talking from its address, with its
  // state in state-NAME and its -v output in NAME.log.
  std::unique_ptr<Child> start_vandrel(size_t n, std::vector<std::string> args, const std::string& name) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    args.insert(args.end(), {"--bind", dht_address(n), "--state", m_dir / ("state-" + name), "-v"});
    return m_net->start(host(n), args, m_dir / (name + ".log"), program_seconds);
  }

  // N1 to N10, each with the id the test chose.
  void start_nodes() {
    for (size_t n = 1; n <= node_count; ++n) {
      const std::string name = "N" + std::to_string(n);
      ASSERT_EQ(::mkdir((m_dir / ("state-" + name)).c_str(), 0700), 0);
      m_dir.write("state-" + name + "/dht.cache", dht_cache_with_id(m_ids[n - 1]));
      std::vector<std::string> args{"dht", "--port", std::to_string(dht_port)};
      if (n != 1)
        args.insert(args.end(), {"--dht-node", endpoint(1)});
      m_nodes.push_back(start_vandrel(n, args, name));
    }
    for (size_t n = 1; n <= node_count; ++n) {
      const std::string log = "N" + std::to_string(n) + ".log";
      ASSERT_TRUE(wait_until([&] { return contains(m_dir.read(log), "DHT node on UDP port"); }, 10))
        << "N" << n << " did not start: " << m_dir.read(log);
    }
  }

  // aria2c on host n with its DHT on, bootstrapped from N1, its info log
  // and its DHT file in logs; a seed, so that it stays once complete (with
  // an empty directory it downloads first), its completion hook touching
  // logs/done.
  Aria2Options aria2_options(size_t n, const TempDir& logs) const {
    logs.write("done.sh", "#!/bin/sh\ntouch " + logs / "done" + "\n");
    ::chmod((logs / "done.sh").c_str(), 0755);
    Aria2Options options(program_seconds);
    options.address = dht_address(n);
    options.prefix = host(n).exec();
    options.dht = true;
    options.dht_entry_point = endpoint(1);
    options.dht_file = logs / "dht.dat";
    options.on_complete = logs / "done.sh";
    options.log_level = "info";
    return options;
  }

  // Whether contacts name N1 with its id and address.
  bool lists_first_node(const std::vector<DhtContact>& contacts) const {
    for (const DhtContact& contact : contacts)
      if (contact.id == m_ids[0] && contact.endpoint() == endpoint(1))
        return true;
    return false;
  }

  // How many of the endpoints are vandrel nodes (N1 to N10, S or V).
  static size_t ours(const std::vector<std::string>& endpoints) {
    size_t found = 0;
    for (const std::string& text : endpoints)
      for (size_t n = 1; n <= get_host; ++n)
        found += text == endpoint(n);
    return found;
  }

  // The endpoints in the saved routing tables of our nodes, S and V.
  std::set<std::string> our_tables() const {
    std::set<std::string> found;
    std::vector<std::string> names{"S", "V"};
    for (size_t n = 1; n <= node_count; ++n)
      names.push_back("N" + std::to_string(n));
    for (const std::string& name : names)
      for (const std::string& node : dht_cache_nodes(m_dir.read("state-" + name + "/dht.cache")))
        found.insert(node);
    return found;
  }

  // What the others' routing tables showed.
  struct Tables {
    std::vector<std::string> aria2_seed, aria2_leech, transmission;  // their files, ADDRESS:PORT
    int qbittorrent_nodes = -1;                                      // its count
    int transmission_log_nodes = -1;                                 // the count its log showed last
  };

  // When each event came, and how many vandrel nodes the others named.
  static std::string figures(std::map<std::string, double> at,
                             const std::map<std::string, std::vector<DhtContact>>& replies, const Tables& tables) {
    std::string text = "at";
    for (const auto& event : at)
      text += " " + event.first + " " + std::to_string(int(event.second)) + " s,";
    if (at.count("V found A1"))
      text += " V's first peer " + std::to_string(at["V found A1"] - at["V started"]) + " s after its start";
    text += "; find_node for N1 answered with vandrel nodes:";
    for (const auto& reply : replies) {
      std::vector<std::string> endpoints;
      for (const DhtContact& contact : reply.second)
        endpoints.push_back(contact.endpoint());
      text += " " + reply.first + " " + std::to_string(ours(endpoints)) + " of " + std::to_string(endpoints.size());
    }
    const auto share = [](const std::vector<std::string>& table) {
      return std::to_string(ours(table)) + " of " + std::to_string(table.size());
    };
    return text + "; vandrel nodes in the DHT files: A1 " + share(tables.aria2_seed) + ", A2 " +
           share(tables.aria2_leech) + ", T " + share(tables.transmission) + "; nodes counted by Q " +
           std::to_string(tables.qbittorrent_nodes) + ", in T's log " + std::to_string(tables.transmission_log_nodes);
  }

  std::string logs_text(const Transmission* transmission, const Qbittorrent* qbittorrent) const {
    std::string logs =
      tail_text("N1, vandrel dht", m_dir.read("N1.log"), 10) + tail_text("N5, vandrel dht", m_dir.read("N5.log"), 10) +
      tail_text("S, vandrel seed", m_dir.read("S.log")) + tail_text("V, vandrel get", m_dir.read("V.log"));
    logs += tail_text("A1, aria2c (DHT)", m_aria2Seed.read("aria2c-info.log"), 30, "DHT") +
            tail_text("A1, aria2c output", m_aria2Seed.read("aria2c.log"), 10) +
            tail_text("A2, aria2c (DHT)", m_aria2Leech.read("aria2c-info.log"), 30, "DHT") +
            tail_text("A2, aria2c output", m_aria2Leech.read("aria2c.log"), 10);
    if (transmission)
      logs += tail_text("T, transmission-daemon", transmission->log());
    if (qbittorrent)
      logs += tail_text("Q, qbittorrent-nox", qbittorrent->log());
    return logs;
  }

  TempDir m_dir;  // the data, the torrents, the states and logs of our programs, each leech's directory
  TempDir m_aria2Seed, m_aria2Leech;  // A1's and A2's logs and DHT files
  std::unique_ptr<Netns> m_net;
  std::vector<std::string> m_ids;  // of N1 to N10
  std::vector<std::unique_ptr<Child>> m_nodes;
  std::string m_hashOne, m_hashTwo, m_sha1One, m_sha1Two;
};

TEST_F(DhtSwarmTest, trackerless_torrents_are_found_through_our_nodes_by_and_from_other_dht_programs) {
#ifdef VANDREL_SANITIZED
  // Minutes of waiting for other programs: the release build runs it; the
  // sanitizers check the DHT's own tests in tests/dht.
  GTEST_SKIP() << "run in the release build only";
#endif
  const Clock::time_point start = Clock::now();
  std::map<std::string, double> at;  // what happened when, in seconds from the start
  ASSERT_NO_FATAL_FAILURE(start_nodes());

  Aria2 aria2_seed(m_dir / "one.torrent", m_dir / "one-seed", dht_port, true, m_aria2Seed,
                   aria2_options(aria2_seed_host, m_aria2Seed));
  std::unique_ptr<Child> seed = start_vandrel(
    seed_host, {"seed", m_dir / "two.torrent", m_dir / "two-seed", "--port", listen_ports, "--dht-node", endpoint(1)},
    "S");
  TransmissionDht transmission_dht;
  transmission_dht.enabled = true;
  transmission_dht.nodes = {endpoint(1)};
  std::unique_ptr<Transmission> transmission(
    new Transmission(dht_port, transmission_rpc_port, program_seconds, dht_address(transmission_host),
                     host(transmission_host).exec(), 0, false, transmission_dht));
  QbittorrentOptions qbittorrent_options;
  qbittorrent_options.dht = true;
  qbittorrent_options.encryption = 0;  // allowed
  qbittorrent_options.address = dht_address(qbittorrent_host);
  std::unique_ptr<Qbittorrent> qbittorrent(new Qbittorrent(host(qbittorrent_host).exec(), dht_port, program_seconds,
                                                           qbittorrent_web_port, qbittorrent_options));

  // One loop until every download is complete. V starts once A1 has
  // announced torrent one, and the leeches of torrent two once S has
  // announced that (a search that finds no peer is not repeated for 20
  // minutes). Q announces when it is added, before its DHT has nodes: it
  // is told to announce again once it has some.
  std::unique_ptr<Child> get;
  std::unique_ptr<Aria2> aria2_leech;
  const std::regex seed_searched(R"(two\.bin: DHT search: \d+ peers?)");
  const std::regex get_found(R"(one\.bin: DHT search: [1-9]\d* peers?)");
  const auto note = [&](const std::string& event, bool happened) {
    if (happened && !at.count(event))
      at[event] = seconds_since(start);
    return at.count(event) != 0;
  };
  const auto step = [&] {
    const std::string announce_sent = "Message sent: dht query announce_peer";
    if (note("A1 announced", contains(m_aria2Seed.read("aria2c-info.log"), announce_sent)) && !get) {
      get = start_vandrel(
        get_host,
        {"get", m_dir / "one.torrent", "-o", m_dir / "one-get", "--port", listen_ports, "--dht-node", endpoint(5)},
        "V");
      note("V started", true);
    }
    if (note("S announced", std::regex_search(m_dir.read("S.log"), seed_searched)) && !aria2_leech) {
      aria2_leech.reset(new Aria2(m_dir / "two.torrent", m_dir / "two-aria2c", dht_port, true, m_aria2Leech,
                                  aria2_options(aria2_leech_host, m_aria2Leech)));
      transmission->add(m_dir / "two.torrent", m_dir / "two-transmission");
      qbittorrent->add(m_dir / "two.torrent", m_dir / "two-qbittorrent", {endpoint(1)});
      note("leeches started", true);
    }
    const std::string get_log = m_dir.read("V.log");
    note("V found A1", std::regex_search(get_log, get_found));
    note("V complete", contains(get_log, "one.bin: complete"));
    if (aria2_leech) {
      note("A2 complete", ::access((m_aria2Leech / "done").c_str(), F_OK) == 0);
      note("T complete", transmission->is_complete(m_hashTwo));
      note("Q complete", qbittorrent->progress(m_hashTwo) >= 1);
      if (!at.count("Q reannounced") && qbittorrent->dht_nodes() >= 3) {
        qbittorrent->reannounce(m_hashTwo);
        note("Q reannounced", true);
      }
    }
    const double now = seconds_since(start);
    if ((!get && now > announce_seconds) || (!aria2_leech && now > seed_announce_seconds) ||
        (aria2_leech && now > at["leeches started"] + transfer_seconds))
      return true;
    return at.count("V complete") && at.count("A2 complete") && at.count("T complete") && at.count("Q complete");
  };
  wait_until(step, seed_announce_seconds + transfer_seconds);

  // What their routing tables show while they run.
  const std::map<std::string, size_t> others{
    {"A1", aria2_seed_host}, {"A2", aria2_leech_host}, {"T", transmission_host}, {"Q", qbittorrent_host}};
  std::map<std::string, std::vector<DhtContact>> replies;
  for (const auto& other : others)
    replies[other.first] =
      find_node(host(get_host).exec(), dht_address(get_host), dht_address(other.second), dht_port, m_ids[0], m_dir);
  Tables tables;
  tables.qbittorrent_nodes = qbittorrent->dht_nodes();
  tables.transmission_log_nodes = transmission->dht_log_nodes();

  // Everything stopped, so that every routing table is written out.
  EXPECT_EQ(qbittorrent->stop(), 0);
  EXPECT_EQ(transmission->stop(), 0);
  EXPECT_EQ(aria2_seed.stop(), 0);
  if (aria2_leech) {
    EXPECT_EQ(aria2_leech->stop(), 0);
  }
  // Ours save their routing tables on SIGINT and end with 128 + SIGINT; V,
  // once complete, has ended by itself.
  std::vector<Child*> vandrel_programs{seed.get()};
  for (const auto& node : m_nodes)
    vandrel_programs.push_back(node.get());
  for (Child* program : vandrel_programs)
    program->signal(SIGINT);
  if (get) {
    get->signal(SIGINT);
    get->wait(15);
  }
  for (Child* program : vandrel_programs)
    EXPECT_EQ(program->wait(15), 128 + SIGINT);
  tables.aria2_seed = Aria2::dht_file_nodes(m_aria2Seed / "dht.dat");
  tables.aria2_leech = Aria2::dht_file_nodes(m_aria2Leech / "dht.dat");
  tables.transmission = transmission->dht_file_nodes();
  const std::set<std::string> our_table = our_tables();
  std::printf("[ figures  ] in %d s; %s; nodes in our tables %zu\n", int(seconds_since(start)),
              figures(at, replies, tables).c_str(), our_table.size());

  EXPECT_TRUE(at.count("A1 announced")) << "A1 did not announce torrent one within " << announce_seconds << " s";
  EXPECT_TRUE(at.count("S announced")) << "S's DHT search for torrent two did not end within " << seed_announce_seconds
                                       << " s";
  EXPECT_TRUE(at.count("V found A1")) << "V's DHT searches found no peer";
  EXPECT_TRUE(contains(m_dir.read("V.log"), "peer " + endpoint(aria2_seed_host) + " connected"))
    << "V shows no connection to A1";
  const std::vector<std::pair<std::string, std::string>> leeches{{"V", "one-get/one.bin"},
                                                                 {"A2", "two-aria2c/two.bin"},
                                                                 {"T", "two-transmission/two.bin"},
                                                                 {"Q", "two-qbittorrent/two.bin"}};
  for (const auto& leech : leeches) {
    EXPECT_TRUE(at.count(leech.first + " complete"))
      << leech.first << " did not complete within " << transfer_seconds << " s of the leeches' start";
    EXPECT_EQ(sha1_hex(m_dir.read(leech.second)), leech.first == "V" ? m_sha1One : m_sha1Two)
      << leech.first << "'s " << m_dir / leech.second;
  }
  for (const auto& reply : replies)
    EXPECT_TRUE(lists_first_node(reply.second)) << reply.first << "'s reply to find_node names no N1 (" << endpoint(1)
                                                << ") among " << reply.second.size() << " nodes";
  EXPECT_GT(ours(tables.aria2_seed), 0u) << "A1's DHT file lists no vandrel node";
  EXPECT_GT(ours(tables.aria2_leech), 0u) << "A2's DHT file lists no vandrel node";
  EXPECT_GT(tables.qbittorrent_nodes, 0) << "Q's DHT counts no node";
  if (!tables.transmission.empty()) {
    EXPECT_GT(ours(tables.transmission), 0u) << "T's dht.dat lists no vandrel node";
  }
  for (const auto& other : others)
    EXPECT_TRUE(our_table.count(endpoint(other.second))) << "no routing table of ours lists " << other.first;

  if (HasFailure())
    ADD_FAILURE() << logs_text(transmission.get(), qbittorrent.get());
}

}  // namespace
