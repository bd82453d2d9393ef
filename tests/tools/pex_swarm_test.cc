// Peer exchange in a swarm of five programs, each on a host of its own
// (support/netns.h): a "vandrel seed" S and four leeches, "vandrel get" V,
// aria2c A, transmission-daemon T and qbittorrent-nox Q. The tracker knows
// only S: a fixed answer listing S alone, whoever asks, so that the leeches
// can only find each other through ut_pex. S's upload is limited so that
// the swarm cannot complete before the addresses have gone round: S sends
// its first ut_pex at its fourth library tick, 90 to 120 s after it starts,
// and the others send theirs to a new peer within seconds of connecting.
//
// What the test holds the swarm to: every leech completes with S's bytes;
// each of the five is connected to at least two of the others at some time
// during the run; V dials each of A, T and Q at the address it learned
// through PEX, and receives ut_pex from each of them.
//
// Who is connected to whom is read off the programs: S's and V's -v logs,
// transmission-remote's peer list, qbittorrent's web API and aria2c's
// JSON-RPC, sampled every two seconds while the transfer runs. On a failure
// the test prints the tails of every program's log.

#include <chrono>
#include <cstdio>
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

constexpr size_t kib = 1024;
constexpr size_t data_size = 8 * 1024 * kib;
// S's upload is shared by four leeches, 16 KiB/s each: from S alone each
// would take more than 8 minutes, while the swarm, once its members know
// each other, completes about 3 minutes after the start.
const std::string seed_rate = "64K";
const std::string piece_size = "256K";
// Every host has its own ports, so they can be the same everywhere.
constexpr uint16_t tracker_port = 6969, peer_port = 6881, aria2_rpc_port = 6800, transmission_rpc_port = 9091,
                   qbittorrent_web_port = 8080;
// From S's start until every leech must have completed.
constexpr double swarm_seconds = 300;
// The time limit of every program the test starts.
constexpr int program_seconds = 420;

// The IPv4 addresses (without ports) that match group 1 of pattern in text.
std::set<std::string>
addresses_in(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    found.insert((*it)[1]);
  return found;
}

// A peer's connection lines in a -v log of "vandrel get" or "vandrel seed".
const std::regex connected_line(R"(: peer (\d+\.\d+\.\d+\.\d+):\d+ connected, )");
const std::regex from_pex_line(R"(: peer (\d+\.\d+\.\d+\.\d+):\d+ connected, \w+, from PEX)");
// A ut_pex message received: "NAME: ADDR:PORT: 3 peers through PEX, 1 new".
const std::regex pex_message_line(R"(: (\d+\.\d+\.\d+\.\d+):\d+: \d+ peers? through PEX)");

// The "vandrel" command in a host: its -v output into log.
std::unique_ptr<Child>
start_vandrel(const Netns& net, const NetnsHost& host, std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), VANDREL_CLI_PATH);
  args.insert(args.end(),
              {"--port", std::to_string(peer_port) + "-" + std::to_string(peer_port), "--bind", host.address, "-v"});
  return net.start(host, args, log, program_seconds);
}

class PexSwarmTest : public ::testing::Test {
protected:
  // Hosts: 1 the tracker, 2 S, 3 V, 4 A, 5 T, 6 Q.
  const NetnsHost& tracker_host() const { return m_net->host(1); }
  const NetnsHost& seed_host() const { return m_net->host(2); }
  const NetnsHost& get_host() const { return m_net->host(3); }
  const NetnsHost& aria2_host() const { return m_net->host(4); }
  const NetnsHost& transmission_host() const { return m_net->host(5); }
  const NetnsHost& qbittorrent_host() const { return m_net->host(6); }
  std::string torrent() const { return m_dir / "t.torrent"; }

  // The hosts, the data in seed/data.bin, its torrent and the tracker.
  void SetUp() override {
    const std::string missing = Netns::unavailable();
    if (!missing.empty())
      GTEST_SKIP() << missing;
    if (run_program({"sh", "-c", "command -v nft"}, m_dir / "nft.out", m_dir / "nft.err", 10).status != 0)
      GTEST_SKIP() << "nft (Debian's nftables) is not installed: the test needs it for V's firewall";
    m_net.reset(new Netns(6, program_seconds));
    m_names = {{seed_host().address, "S"},
               {get_host().address, "V"},
               {aria2_host().address, "A"},
               {transmission_host().address, "T"},
               {qbittorrent_host().address, "Q"}};

    ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
    std::mt19937 random(std::random_device{}());
    const std::string data = random_bytes(random, data_size);
    m_dir.write("seed/data.bin", data);
    m_sha1 = sha1_hex(data);
    const std::string announce = "http://" + tracker_host().address + ":" + std::to_string(tracker_port) + "/announce";
    const RunResult made = run_program(
      {VANDREL_CLI_PATH, "make", m_dir / "seed/data.bin", "-o", torrent(), "-t", announce, "--piece-size", piece_size},
      m_dir / "make.out", m_dir / "make.err", 60);
    ASSERT_EQ(made.status, 0) << made.err;
    std::istringstream bytes(m_dir.read("t.torrent"));
    vandrel::Object metainfo;
    bytes >> metainfo;
    const std::string info_hash = vandrel::object_sha1(&metainfo.get_key("info"));
    m_hexHash = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()));
    ASSERT_NO_FATAL_FAILURE(start_tracker());
  }

  // A tracker that answers every request with S alone, every 30 s: a
  // script for python3's http.server, each request logged.
  void start_tracker() {
    unsigned int a, b, c, d;
    ASSERT_EQ(std::sscanf(seed_host().address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    char compact[64];
    std::snprintf(compact, sizeof(compact), "%02x%02x%02x%02x%04x", a, b, c, d, unsigned(peer_port));
    m_dir.write("tracker.py", "import http.server, sys\n"
                              "reply = b'd8:intervali30e5:peers6:' + bytes.fromhex(sys.argv[3]) + b'e'\n"
                              "class Announce(http.server.BaseHTTPRequestHandler):\n"
                              "    def do_GET(self):\n"
                              "        self.send_response(200)\n"
                              "        self.send_header('Content-Type', 'text/plain')\n"
                              "        self.send_header('Content-Length', str(len(reply)))\n"
                              "        self.end_headers()\n"
                              "        self.wfile.write(reply)\n"
                              "    def log_message(self, format, *args):\n"
                              "        sys.stderr.write('%s %s\\n' % (self.client_address[0], format % args))\n"
                              "        sys.stderr.flush()\n"
                              "http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Announce).serve_forever()\n");
    m_tracker = m_net->start(
      tracker_host(), {"python3", m_dir / "tracker.py", tracker_host().address, std::to_string(tracker_port), compact},
      m_dir / "tracker.log", program_seconds);
    const Clock::time_point start = Clock::now();
    while (!is_listening(tracker_port, tracker_host().exec())) {
      ASSERT_LT(seconds_since(start), 10) << "the tracker did not start:" << m_dir.read("tracker.log");
      ::usleep(50000);
    }
  }

  // aria2c as a leech that seeds on once complete, until stopped, with
  // peer exchange on and its JSON-RPC on; its completion hook touches
  // aria2c.done, and its info log, aria2c-info.log, shows each ut_pex it
  // sends and receives.
  Aria2Options aria2_options() const {
    m_dir.write("aria2c-done.sh", "#!/bin/sh\ntouch " + m_dir / "aria2c.done" + "\n");
    ::chmod((m_dir / "aria2c-done.sh").c_str(), 0755);
    Aria2Options options(program_seconds);
    options.address = aria2_host().address;
    options.prefix = aria2_host().exec();
    options.on_complete = m_dir / "aria2c-done.sh";
    options.pex = true;
    options.rpc_port = aria2_rpc_port;
    options.log_level = "info";
    return options;
  }

  bool aria2_done() const { return ::access((m_dir / "aria2c.done").c_str(), F_OK) == 0; }

  // The names (S, V, A, T, Q) of the hosts among addresses, but name's own.
  std::set<std::string> names_of(const std::set<std::string>& addresses, const std::string& name) const {
    std::set<std::string> names;
    for (const std::string& address : addresses) {
      const auto found = m_names.find(address);
      if (found != m_names.end() && found->second != name)
        names.insert(found->second);
    }
    return names;
  }

  void note_peers(const std::string& name, const std::set<std::string>& addresses) {
    for (const std::string& other : names_of(addresses, name))
      m_seen[name].insert(other);
  }

  std::string seen_text() const {
    std::string text;
    for (const std::string name : {"S", "V", "A", "T", "Q"}) {
      text += " " + name + ":";
      const auto found = m_seen.find(name);
      if (found != m_seen.end())
        for (const std::string& other : found->second)
          text += other;
    }
    return text;
  }

  TempDir m_dir;  // seed/ with the data, the torrent, the logs, each leech's directory
  std::unique_ptr<Netns> m_net;
  std::unique_ptr<Child> m_tracker;
  std::map<std::string, std::string> m_names;           // host address -> S, V, A, T, Q
  std::map<std::string, std::set<std::string>> m_seen;  // name -> the names it was connected to
  std::string m_sha1;
  std::string m_hexHash;
};

// V takes no connections from A, T and Q (a firewall in V's host resets
// them): left to race, the others dial the addresses of S's first ut_pex
// before V does, and V would only ever see them as incoming. So V meets
// each of them only by dialling the address it learned through PEX.
TEST_F(PexSwarmTest, leeches_that_the_tracker_hands_only_the_seed_find_each_other_through_pex) {
#ifdef VANDREL_SANITIZED
  // Three minutes of waiting for the exchange: the release build runs it;
  // the sanitizers check the buffers of peer exchange in
  // protocol/peer_extension_test.cc.
  GTEST_SKIP() << "run in the release build only";
#endif
  std::vector<std::string> skipped;
  std::unique_ptr<Qbittorrent> qbittorrent;
  std::unique_ptr<Transmission> transmission;

  m_dir.write("firewall.nft", "table inet pex_swarm {\n"
                              "  chain input {\n"
                              "    type filter hook input priority 0; policy accept;\n"
                              "    ip saddr { " +
                                aria2_host().address + ", " + transmission_host().address + ", " +
                                qbittorrent_host().address + " } tcp dport " + std::to_string(peer_port) +
                                " reject with tcp reset\n"
                                "  }\n"
                                "}\n");
  const RunResult firewall = m_net->run(get_host(), {"nft", "-f", m_dir / "firewall.nft"});
  ASSERT_EQ(firewall.status, 0) << "nft (Debian's nftables) failed: " << firewall.out << firewall.err;

  const Clock::time_point start = Clock::now();
  std::unique_ptr<Child> seed =
    start_vandrel(*m_net, seed_host(), {"seed", torrent(), m_dir / "seed", "--max-up", seed_rate}, m_dir / "seed.log");
  std::unique_ptr<Child> get =
    start_vandrel(*m_net, get_host(), {"get", torrent(), "-o", m_dir / "get", "--seed-time", "600"}, m_dir / "get.log");
  // Started as a seed, so that it stays once it has the data.
  Aria2 aria2(torrent(), m_dir / "aria2c", peer_port, true, m_dir, aria2_options());
  try {
    // Plaintext preferred (0), peer exchange on.
    transmission.reset(new Transmission(peer_port, transmission_rpc_port, program_seconds, transmission_host().address,
                                        transmission_host().exec(), 0, true));
    transmission->add(torrent(), m_dir / "transmission");
  } catch (const std::runtime_error& e) {
    skipped.push_back(std::string("transmission-daemon cannot run here: ") + e.what());
    transmission.reset();
  }
  try {
    QbittorrentOptions options;
    options.pex = true;
    options.encryption = 0;  // allowed
    qbittorrent.reset(
      new Qbittorrent(qbittorrent_host().exec(), peer_port, program_seconds, qbittorrent_web_port, options));
    qbittorrent->add(torrent(), m_dir / "qbittorrent");
  } catch (const std::runtime_error& e) {
    skipped.push_back(std::string("qbittorrent-nox cannot run here: ") + e.what());
    qbittorrent.reset();
  }

  // Until every leech is complete: who is connected to whom, when each
  // completed and when V first showed a ut_pex from each host.
  std::map<std::string, double> completed, first_pex;
  const auto all_done = [&] {
    return completed.count("V") && completed.count("A") && (!transmission || completed.count("T")) &&
           (!qbittorrent || completed.count("Q"));
  };
  while (!all_done() && seconds_since(start) < swarm_seconds) {
    const std::string get_log = m_dir.read("get.log");
    note_peers("V", addresses_in(get_log, connected_line));
    note_peers("S", addresses_in(m_dir.read("seed.log"), connected_line));
    note_peers("A", aria2.peers());
    for (const std::string& sender : names_of(addresses_in(get_log, pex_message_line), "V"))
      first_pex.emplace(sender, seconds_since(start));
    if (get_log.find("ETA done") != std::string::npos)
      completed.emplace("V", seconds_since(start));
    if (aria2_done())
      completed.emplace("A", seconds_since(start));
    if (transmission) {
      note_peers("T", transmission->peers(m_hexHash));
      if (transmission->is_complete(m_hexHash))
        completed.emplace("T", seconds_since(start));
    }
    if (qbittorrent) {
      note_peers("Q", qbittorrent->peers(m_hexHash));
      if (qbittorrent->progress(m_hexHash) >= 1)
        completed.emplace("Q", seconds_since(start));
    }
    ::usleep(2000000);
  }
  const double swarm_time = seconds_since(start);
  std::string progress = "A " + std::to_string(aria2.progress());
  if (transmission)
    progress += ", T " + std::to_string(transmission->progress(m_hexHash));
  if (qbittorrent)
    progress += ", Q " + std::to_string(qbittorrent->progress(m_hexHash));

  // Everything stopped, so that every file is written out.
  if (qbittorrent) {
    EXPECT_EQ(qbittorrent->stop(), 0);
  }
  if (transmission) {
    EXPECT_EQ(transmission->stop(), 0);
  }
  EXPECT_EQ(aria2.stop(), 0);
  get->signal(SIGINT);
  get->wait(15);
  seed->signal(SIGINT);
  seed->wait(15);
  m_tracker->signal(SIGTERM);
  m_tracker->wait(5);

  const std::string get_log = m_dir.read("get.log"), seed_log = m_dir.read("seed.log");
  note_peers("V", addresses_in(get_log, connected_line));
  note_peers("S", addresses_in(seed_log, connected_line));
  for (const std::string& sender : names_of(addresses_in(get_log, pex_message_line), "V"))
    first_pex.emplace(sender, swarm_time);

  std::string figures = "[ figures  ] after " + std::to_string(int(swarm_time)) + " s; complete at";
  for (const auto& done : completed)
    figures += " " + done.first + " " + std::to_string(int(done.second)) + " s";
  figures += "; V's first ut_pex from";
  for (const auto& pex : first_pex)
    figures += " " + pex.first + " by " + std::to_string(int(pex.second)) + " s";
  figures += "; connected:" + seen_text();
  std::printf("%s\n", figures.c_str());

  std::vector<std::pair<std::string, std::string>> leeches{{"V", "get/data.bin"}, {"A", "aria2c/data.bin"}};
  if (transmission)
    leeches.emplace_back("T", "transmission/data.bin");
  if (qbittorrent)
    leeches.emplace_back("Q", "qbittorrent/data.bin");
  for (const auto& leech : leeches) {
    EXPECT_TRUE(completed.count(leech.first)) << leech.first << " did not complete within " << swarm_seconds << " s";
    EXPECT_EQ(sha1_hex(m_dir.read(leech.second)), m_sha1) << leech.first << "'s " << m_dir / leech.second;
  }
  std::vector<std::string> names{"S", "V", "A"};
  if (transmission)
    names.push_back("T");
  if (qbittorrent)
    names.push_back("Q");
  for (const std::string& name : names)
    EXPECT_GE(m_seen[name].size(), 2u) << name << " was connected to fewer than two of the others";

  // V dialled each of the others at the address it learned through PEX,
  // and had a ut_pex from each.
  const std::set<std::string> dialled = names_of(addresses_in(get_log, from_pex_line), "V");
  for (const std::string& name : names) {
    if (name == "S" || name == "V")
      continue;
    EXPECT_TRUE(dialled.count(name)) << "V shows no connection to " << name << " from PEX";
    EXPECT_TRUE(first_pex.count(name)) << "V shows no ut_pex from " << name;
  }
  // The harness: S's upload limit held every leech back until the
  // addresses had gone round.
  if (first_pex.count("S")) {
    for (const auto& done : completed) {
      EXPECT_GT(done.second, first_pex["S"]) << done.first << " completed before S's first ut_pex reached V";
    }
  }
  EXPECT_TRUE(first_pex.count("S")) << "V shows no ut_pex from S";

  if (HasFailure()) {
    std::string logs = "progress at the end: " + progress;
    logs += tail_text("S, vandrel seed", seed_log) + tail_text("V, vandrel get", get_log);
    logs += tail_text("A, aria2c", m_dir.read("aria2c-info.log"), 60) +
            tail_text("A, aria2c output", m_dir.read("aria2c.log"));
    if (transmission)
      logs += tail_text("T, transmission-daemon", transmission->log());
    if (qbittorrent)
      logs += tail_text("Q, qbittorrent-nox", qbittorrent->log());
    logs += tail_text("the tracker", m_dir.read("tracker.log"), 20);
    ADD_FAILURE() << logs;
  }
  if (!skipped.empty()) {
    std::string reasons;
    for (const std::string& reason : skipped)
      reasons += reason + "; ";
    GTEST_SKIP() << "checked without them: " << reasons;
  }
}

}  // namespace
