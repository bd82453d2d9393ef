// Magnet links against BitTorrent programs that no one here wrote, each
// program on a host of its own (support/netns.h): "vandrel get MAGNET"
// from aria2c, transmission-daemon and qbittorrent-nox seeds, and aria2c
// and qbittorrent-nox fetching a magnet link from "vandrel seed" alone.
// The data is one file of random bytes in 1 MiB pieces, 32 MiB (16 MiB
// that transmission seeds, at the pace of its bursts; a quarter of each in
// the sanitizer build), in a torrent made by "vandrel make" that names a
// fresh opentracker; every download is
// compared with the seed's file by SHA-1. The magnet link holds the info
// hash, the file's name and, in the cases of the tracker, the tracker: the
// torrent's metadata comes from the seed alone.
//
// For each seed, "vandrel get" fetches the link twice, on two hosts:
// given only the tracker (the DHT off), then given only the DHT, the link
// without a tracker and the get bootstrapped with --dht-node from a DHT of
// the test's own, ten "vandrel dht" nodes, which the seed's DHT joins too.
// Ten, because transmission announces on the DHT only once it knows more
// than eight nodes. The second get starts once a node of that DHT lists
// the seed in its reply to get_peers, so that it is the get's search that
// is tested, not the seed's. Every program talks from an address in a /24
// network of its own, 10.78.N.1/16 beside the host's 10.77.K.N/24:
// qbittorrent's DHT takes hardly any nodes from one /24, and searches and
// announces through one node of each at most.
//
// The benchmark bench/magnet_bench.sh runs the disabled test at the end:
// the times from the start of "vandrel get MAGNET", and of aria2c with the
// same link, to the metadata, to the first piece and to completion, from
// the same qbittorrent seed.
//
// On a failure the tests print the progress seen and the tails of the
// programs' logs. Tests that cannot make namespaces (not root, no ip
// netns) are skipped.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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
#include "support/opentracker.h"
#include "support/qbittorrent.h"
#include "support/run_program.h"
#include "support/share.h"
#include "support/temp_dir.h"
#include "support/transfer_watch.h"
#include "support/transmission.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t mib = size_t(1) << 20;
// The sanitizers' build moves less data; transmission, which answers
// requests in bursts every half second, seeds less.
#ifdef VANDREL_SANITIZED
constexpr size_t share_size = 8 * mib, transmission_share_size = 4 * mib;
#else
constexpr size_t share_size = 32 * mib, transmission_share_size = 16 * mib;
#endif
// Every host has its own ports, so they can be the same everywhere.
constexpr uint16_t tracker_port = 6969, peer_port = 6881, rpc_port = 9091, web_port = 8080;
constexpr size_t node_count = 10;
// Hosts: the tracker, the DHT nodes, the seed, the get given the tracker,
// the get given the DHT; in the tests of "vandrel seed" the tracker, the
// seed and the program fetching the link.
constexpr size_t tracker_host = 1, first_node_host = 2, seed_host = first_node_host + node_count,
                 tracker_get_host = seed_host + 1, dht_get_host = seed_host + 2;
constexpr size_t fetch_seed_host = 2, fetcher_host = 3, bench_aria2_host = 4;
// How long the seed may take to show on the tracker and on the DHT, and a
// download at most.
constexpr double announce_seconds = 60, dht_announce_seconds = 90, transfer_seconds = 120;
// The time limit of every program a test starts.
constexpr int program_seconds = 360;

// The address that host n talks from.
std::string
address(size_t n) {
  return "10.78." + std::to_string(n) + ".1";
}

std::string
endpoint(size_t n) {
  return address(n) + ":" + std::to_string(peer_port);
}

// The programs that seed to "vandrel get" or fetch from "vandrel seed".
enum class Program { aria2c, transmission, qbittorrent };

std::string
program_name(const ::testing::TestParamInfo<Program>& info) {
  switch (info.param) {
  case Program::aria2c:
    return "aria2c";
  case Program::transmission:
    return "transmission";
  default:
    return "qbittorrent";
  }
}

// One of the programs as a seed, with what tells of it on a failure.
struct Peer {
  std::unique_ptr<Aria2> aria2;
  std::unique_ptr<Transmission> transmission;
  std::unique_ptr<Qbittorrent> qbittorrent;
  std::function<std::string()> state;
  std::function<void()> reannounce;  // for a seed that may not announce on the DHT again for long
};

class MagnetInteropTest : public ::testing::Test {
protected:
  // hosts hosts, each with its 10.78.N.1, the share (named by the tracker
  // on host 1) and the tracker. Skips the test when namespaces cannot be
  // made here or a program is missing.
  void set_up(size_t hosts, size_t size = share_size) {
    const std::string missing = Netns::unavailable();
    if (!missing.empty())
      GTEST_SKIP() << missing;
    for (const char* program :
         {"python3", "aria2c", "transmission-daemon", "transmission-remote", "qbittorrent-nox", "curl", "opentracker"})
      if (run_program({"sh", "-c", std::string("command -v ") + program}, m_dir / "which.out", m_dir / "which.err", 10)
            .status != 0)
        GTEST_SKIP() << program << " is not installed";
    m_net.reset(new Netns(int(hosts), program_seconds));
    for (size_t n = 1; n <= hosts; ++n) {
      const RunResult added = m_net->run(host(n), {"ip", "addr", "add", address(n) + "/16", "dev", "eth0"});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    m_share.reset(new Share(m_dir, size, announce_url(host(tracker_host), tracker_port)));
    m_tracker = m_share->start_tracker(host(tracker_host), tracker_port, program_seconds);
  }

  const NetnsHost& host(size_t n) const { return m_net->host(n); }

  // The magnet link of the share, with the tracker or without.
  std::string magnet(bool with_tracker) const {
    std::string link = "magnet:?xt=urn:btih:" + m_share->hex_hash + "&dn=data.bin";
    if (with_tracker)
      link += "&tr=" + uri_escape(announce_url(host(tracker_host), tracker_port));
    return link;
  }

  static std::string uri_escape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string escaped;
    for (const unsigned char c : text)
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
        escaped += char(c);
      else
        escaped += std::string("%") + digits[c >> 4] + digits[c & 15];
    return escaped;
  }

  // "vandrel ARGS" on host n, talking from its address, with its state in
  // state-NAME and its -v output in NAME.log.
  std::unique_ptr<Child> start_vandrel(size_t n, std::vector<std::string> args, const std::string& name) const {
    ::mkdir((m_dir / ("state-" + name)).c_str(), 0700);
    args.insert(args.begin(), VANDREL_CLI_PATH);
    args.insert(args.end(), {"--bind", address(n), "--state", m_dir / ("state-" + name), "-v"});
    return m_net->start(host(n), args, m_dir / (name + ".log"), program_seconds);
  }

  // The DHT nodes, N2 to N10 bootstrapped from N1; each answers before
  // this returns.
  void start_dht() {
    for (size_t i = 0; i != node_count; ++i) {
      std::vector<std::string> args{"dht", "--port", std::to_string(peer_port)};
      if (i != 0)
        args.insert(args.end(), {"--dht-node", endpoint(first_node_host)});
      m_nodes.push_back(start_vandrel(first_node_host + i, args, "N" + std::to_string(i + 1)));
    }
    for (size_t i = 0; i != node_count; ++i) {
      const std::string log = "N" + std::to_string(i + 1) + ".log";
      const Clock::time_point start = Clock::now();
      while (m_dir.read(log).find("DHT node on UDP port") == std::string::npos) {
        ASSERT_LT(seconds_since(start), 10) << "N" << i + 1 << " did not start: " << m_dir.read(log);
        ::usleep(100000);
      }
    }
  }

  // The last state line of each DHT node.
  std::string dht_state() const {
    std::string state;
    for (size_t i = 1; i <= node_count; ++i)
      state += tail_text("N" + std::to_string(i), m_dir.read("N" + std::to_string(i) + ".log"), 1, "DHT:");
    return state;
  }

  std::vector<std::string> dht_endpoints() const {
    std::vector<std::string> endpoints;
    for (size_t i = 0; i != node_count; ++i)
      endpoints.push_back(endpoint(first_node_host + i));
    return endpoints;
  }

  // Waits up to seconds for a DHT node to list the seed on host n in its
  // reply to get_peers, asked from the tracker's host; reannounce, when
  // given, is called every 5 seconds meanwhile.
  bool dht_lists(size_t n, double seconds, const std::function<void()>& reannounce) const {
    const Clock::time_point start = Clock::now();
    Clock::time_point announced = start;
    while (seconds_since(start) < seconds) {
      if (reannounce && seconds_since(announced) >= 5) {
        reannounce();
        announced = Clock::now();
      }
      for (size_t i = 0; i != node_count; ++i)
        for (const std::string& peer : get_peers(host(tracker_host).exec(), address(tracker_host),
                                                 address(first_node_host + i), peer_port, m_share->info_hash, m_dir, 1))
          if (peer.compare(0, address(n).size() + 1, address(n) + ":") == 0)
            return true;
      ::usleep(500000);
    }
    return false;
  }

  // Waits up to seconds for the tracker to count a seed.
  bool tracker_counts_seed(double seconds) const {
    const Clock::time_point start = Clock::now();
    while (m_tracker->seeders(m_share->info_hash) < 1) {
      if (seconds_since(start) > seconds)
        return false;
      ::usleep(200000);
    }
    return true;
  }

  // program seeding the share on host n; with dht, its DHT on and
  // bootstrapped from the test's nodes.
  Peer start_seed(Program program, size_t n, bool dht) const {
    Peer seed;
    const NetnsHost& seed_host = host(n);
    if (program == Program::aria2c) {
      Aria2Options options(program_seconds);
      options.address = address(n);
      options.prefix = seed_host.exec();
      options.dht = dht;
      options.dht_entry_point = dht ? endpoint(first_node_host) : "";
      options.log_level = "info";
      seed.aria2.reset(new Aria2(m_share->torrent, m_share->seed_dir, peer_port, true, m_seedLogs, options));
      seed.state = [this] {
        return tail_text("aria2c seed", m_seedLogs.read("aria2c-info.log"), 30) +
               tail_text("its output", m_seedLogs.read("aria2c.log"));
      };
    } else if (program == Program::transmission) {
      TransmissionDht settings;
      settings.enabled = dht;
      settings.nodes = dht ? dht_endpoints() : std::vector<std::string>();
      seed.transmission.reset(
        new Transmission(peer_port, rpc_port, program_seconds, address(n), seed_host.exec(), 0, false, settings));
      seed.transmission->add(m_share->torrent, m_share->seed_dir);
      Transmission* daemon = seed.transmission.get();
      seed.state = [this, daemon] {
        return daemon->info(m_share->hex_hash) + tail_text("transmission-daemon", daemon->log());
      };
    } else {
      QbittorrentOptions options;
      options.dht = dht;
      options.address = address(n);
      seed.qbittorrent.reset(new Qbittorrent(seed_host.exec(), peer_port, program_seconds, web_port, options));
      seed.qbittorrent->add(m_share->torrent, m_share->seed_dir, dht ? dht_endpoints() : std::vector<std::string>());
      Qbittorrent* client = seed.qbittorrent.get();
      // Its DHT drops the nodes of a torrent added while it still applies the
      // settings given after its start: a torrent of another info hash
      // (of no data it has) hands them over again. It announces on the DHT
      // when asked.
      seed.reannounce = [this, client] {
        if (client->dht_nodes() > 0)
          client->reannounce(m_share->hex_hash);
        else
          client->add(node_carrier(), m_dir / "carrier", dht_endpoints());
      };
      seed.state = [this, client] {
        return client->info(m_share->hex_hash).dump() + "\nits DHT's nodes: " + std::to_string(client->dht_nodes()) +
               tail_text("qbittorrent-nox", client->log());
      };
    }
    return seed;
  }

  // A copy of the share's torrent under another name, and so of another
  // info hash, a new one each time.
  std::string node_carrier() const {
    static int copies = 0;
    vandrel::Object metainfo = decode_bencode(m_dir.read("t.torrent"));
    metainfo.get_key("info").insert_key("name", "carrier-" + std::to_string(++copies));
    const std::string name = "carrier-" + std::to_string(copies) + ".torrent";
    m_dir.write(name, encode_bencode(metainfo));
    return m_dir / name;
  }

  // "vandrel get" of link on host n into NAME/, its output in NAME.log,
  // with extra options.
  std::unique_ptr<Child> start_get(size_t n, const std::string& link, const std::string& name,
                                   std::vector<std::string> extra) const {
    std::vector<std::string> args{"get",        link,     "-o",
                                  m_dir / name, "--port", std::to_string(peer_port) + "-" + std::to_string(peer_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_vandrel(n, args, name);
  }

  // Waits for the get started as NAME at start to complete, then to exit
  // with 0; expects the seed's bytes.
  void expect_get_completes(Child& get, const std::string& name, Clock::time_point start, const Peer& seed) {
    const Outcome outcome = watch(
      start, transfer_seconds, [&] { return last_progress(m_dir.read(name + ".log")); },
      [&] { return shows_done(m_dir.read(name + ".log")); }, 60, [&] { return get.ended(); });
    std::printf("[ figures  ] %s: %s\n", name.c_str(), outcome.describe().c_str());
    if (!outcome.done) {
      ADD_FAILURE() << name << " " << outcome.describe() << tail_text(name, m_dir.read(name + ".log")) << seed.state();
      return;
    }
    EXPECT_EQ(get.wait(30), 0) << name << " did not end by itself once complete"
                               << tail_text(name, m_dir.read(name + ".log"));
    expect_seed_bytes(m_dir / name, name);
  }

  // Whether dir holds the whole share with the seed's bytes.
  bool holds_share(const std::string& dir) const {
    struct stat st;
    const std::string path = dir + "/data.bin";
    return ::stat(path.c_str(), &st) == 0 && size_t(st.st_size) == m_share->size && file_sha1(path) == m_share->sha1;
  }

  void expect_seed_bytes(const std::string& dir, const std::string& who) const {
    struct stat st;
    const std::string path = dir + "/data.bin";
    EXPECT_EQ(file_sha1(path), m_share->sha1)
      << who << "'s " << path << ": " << (::stat(path.c_str(), &st) == 0 ? st.st_size : -1) << " of " << m_share->size
      << " bytes, SHA-1 not the seed's";
  }

  TempDir m_dir;       // the share, the logs, the state directories and the downloads
  TempDir m_seedLogs;  // an aria2c seed's
  std::unique_ptr<Netns> m_net;
  std::unique_ptr<Share> m_share;
  std::unique_ptr<Opentracker> m_tracker;
  std::vector<std::unique_ptr<Child>> m_nodes;
};

class MagnetFromSeedTest : public MagnetInteropTest, public ::testing::WithParamInterface<Program> {};

// The seed's DHT joins the test's; one get is given the tracker, then,
// once the seed shows on the DHT, another the DHT.
TEST_P(MagnetFromSeedTest, get_completes_given_only_the_tracker_then_only_the_dht) {
  ASSERT_NO_FATAL_FAILURE(
    set_up(dht_get_host, GetParam() == Program::transmission ? transmission_share_size : share_size));
  if (IsSkipped())
    return;
  ASSERT_NO_FATAL_FAILURE(start_dht());
  const Peer seed = start_seed(GetParam(), seed_host, true);
  ASSERT_TRUE(tracker_counts_seed(announce_seconds)) << seed.state();

  {
    SCOPED_TRACE("given only the tracker");
    const Clock::time_point start = Clock::now();
    const std::unique_ptr<Child> get = start_get(tracker_get_host, magnet(true), "get-tracker", {"--no-dht"});
    expect_get_completes(*get, "get-tracker", start, seed);
  }

  SCOPED_TRACE("given only the DHT");
  ASSERT_TRUE(dht_lists(seed_host, dht_announce_seconds, seed.reannounce))
    << "no DHT node lists the seed after " << dht_announce_seconds << " s" << seed.state() << dht_state();
  const Clock::time_point start = Clock::now();
  const std::unique_ptr<Child> get =
    start_get(dht_get_host, magnet(false), "get-dht", {"--dht-node", endpoint(first_node_host)});
  expect_get_completes(*get, "get-dht", start, seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MagnetFromSeedTest,
                         ::testing::Values(Program::aria2c, Program::transmission, Program::qbittorrent), program_name);

class MagnetToLeechTest : public MagnetInteropTest, public ::testing::WithParamInterface<Program> {};

// "vandrel seed" alone holds the metadata and the data; the program finds
// it through the tracker of the link.
TEST_P(MagnetToLeechTest, program_fetches_a_magnet_link_from_a_vandrel_seed) {
  ASSERT_NO_FATAL_FAILURE(set_up(fetcher_host));
  if (IsSkipped())
    return;
  const std::unique_ptr<Child> seed = start_vandrel(fetch_seed_host,
                                                    {"seed", m_share->torrent, m_share->seed_dir, "--no-dht", "--port",
                                                     std::to_string(peer_port) + "-" + std::to_string(peer_port)},
                                                    "seed");
  ASSERT_TRUE(tracker_counts_seed(announce_seconds)) << tail_text("vandrel seed", m_dir.read("seed.log"));

  const std::string into = m_dir / "fetched";
  Outcome outcome;
  std::string state;
  if (GetParam() == Program::aria2c) {
    Aria2Options options(program_seconds);
    options.address = address(fetcher_host);
    options.prefix = host(fetcher_host).exec();
    options.rpc_port = rpc_port;
    options.log_level = "info";
    Aria2 leech(magnet(true), into, peer_port, false, m_dir, options);
    outcome = watch(
      Clock::now(), transfer_seconds, [&] { return leech.progress(); }, [&] { return holds_share(into); });
    // With its RPC on, it stays once complete.
    leech.stop();
    state = tail_text("aria2c", m_dir.read("aria2c-info.log"), 30) + tail_text("its output", m_dir.read("aria2c.log"));
  } else {
    QbittorrentOptions options;
    options.address = address(fetcher_host);
    Qbittorrent leech(host(fetcher_host).exec(), peer_port, program_seconds, web_port, options);
    leech.add_magnet(magnet(true), into);
    outcome = watch(
      Clock::now(), transfer_seconds, [&] { return leech.progress(m_share->hex_hash); },
      [&] { return leech.progress(m_share->hex_hash) >= 1; });
    state = leech.info(m_share->hex_hash).dump() + tail_text("qbittorrent-nox", leech.log());
    EXPECT_EQ(leech.stop(), 0);
  }
  std::printf("[ figures  ] %s: %s\n", program_name({GetParam(), 0}).c_str(), outcome.describe().c_str());
  EXPECT_TRUE(outcome.done) << outcome.describe() << state << tail_text("vandrel seed", m_dir.read("seed.log"));
  expect_seed_bytes(into, program_name({GetParam(), 0}));
}

INSTANTIATE_TEST_SUITE_P(Leeches, MagnetToLeechTest, ::testing::Values(Program::aria2c, Program::qbittorrent),
                         program_name);

// When a transfer reached each stage, in seconds from its start; -1 for a
// stage it did not reach.
struct Stages {
  double metadata = -1, first_piece = -1, complete = -1;

  std::string describe() const {
    char text[128];
    std::snprintf(text, sizeof(text), "metadata %.2f s, first piece %.2f s, complete %.2f s", metadata, first_piece,
                  complete);
    return text;
  }
};

// Polls whether each stage was reached every 50 ms from start, for up to
// limit seconds or until complete.
Stages
time_stages(Clock::time_point start, double limit, const std::function<bool()>& metadata,
            const std::function<bool()>& first_piece, const std::function<bool()>& complete) {
  Stages stages;
  while (stages.complete < 0 && seconds_since(start) < limit) {
    const double at = seconds_since(start);
    if (stages.metadata < 0 && metadata())
      stages.metadata = at;
    if (stages.first_piece < 0 && first_piece())
      stages.first_piece = at;
    if (complete())
      stages.complete = at;
    ::usleep(50000);
  }
  return stages;
}

// The figures of bench/magnet_bench.sh, VANDREL_MAGNET_MIB of data (256 by
// default): "vandrel get MAGNET", then aria2c with the same link, each on
// a host of its own, from the same qbittorrent seed found through the
// tracker of the link. The metadata is there when "vandrel get" says so,
// and when aria2c's RPC shows the download's length; the first piece when
// the seed's host has sent a piece's worth (1 MiB) of payload since the
// start (its interface's counters, Netns::Sent); completion when "vandrel
// get" says so, and when aria2c runs its completion hook.
TEST_F(MagnetInteropTest, DISABLED_time_to_the_metadata_the_first_piece_and_completion_against_aria2c) {
  const char* text = std::getenv("VANDREL_MAGNET_MIB");
  const size_t size = (text != nullptr && std::atol(text) > 0 ? size_t(std::atol(text)) : 256) * mib;
  ASSERT_NO_FATAL_FAILURE(set_up(bench_aria2_host, size));
  if (IsSkipped())
    return;
  const Peer seed = start_seed(Program::qbittorrent, fetch_seed_host, false);
  ASSERT_TRUE(tracker_counts_seed(announce_seconds)) << seed.state();
  const double limit = 60 + double(size / mib);

  // Whether the seed has sent a piece's worth since before.
  const auto sent_a_piece = [this](const Netns::Sent& before) {
    return (m_net->sent(host(fetch_seed_host)) - before).payload() >= mib;
  };
  Netns::Sent before = m_net->sent(host(fetch_seed_host));
  Clock::time_point start = Clock::now();
  const std::unique_ptr<Child> get = start_get(fetcher_host, magnet(true), "get", {"--no-dht"});
  const Stages ours = time_stages(
    start, limit, [&] { return m_dir.read("get.log").find("metadata received") != std::string::npos; },
    [&] { return sent_a_piece(before); }, [&] { return shows_done(m_dir.read("get.log")); });
  std::printf("[ figures  ] %zu MiB, vandrel get: %s\n", size / mib, ours.describe().c_str());
  EXPECT_GE(ours.complete, 0) << tail_text("vandrel get", m_dir.read("get.log")) << seed.state();
  get->wait(30);

  m_dir.write("done.sh", "#!/bin/sh\ntouch " + m_dir / "aria2c.done" + "\n");
  ::chmod((m_dir / "done.sh").c_str(), 0755);
  Aria2Options options(int(limit) + 30);
  options.address = address(bench_aria2_host);
  options.prefix = host(bench_aria2_host).exec();
  options.rpc_port = rpc_port;
  options.on_complete = m_dir / "done.sh";
  before = m_net->sent(host(fetch_seed_host));
  start = Clock::now();
  Aria2 aria2(magnet(true), m_dir / "aria2c", peer_port, false, m_dir, options);
  const Stages theirs = time_stages(
    start, limit, [&] { return aria2.progress() >= 0; }, [&] { return sent_a_piece(before); },
    [&] { return ::access((m_dir / "aria2c.done").c_str(), F_OK) == 0; });
  std::printf("[ figures  ] %zu MiB, aria2c: %s\n", size / mib, theirs.describe().c_str());
  EXPECT_GE(theirs.complete, 0) << tail_text("aria2c", m_dir.read("aria2c.log"));
  expect_seed_bytes(m_dir / "get", "vandrel get");
  expect_seed_bytes(m_dir / "aria2c", "aria2c");
}

}  // namespace
