// "vandrel get" and "vandrel seed" against BitTorrent programs that no one
// here wrote, each program on a host of its own: network namespaces on one
// bridge (support/netns.h), with a fresh opentracker on a host of its own
// as the tracker of each test. The data is one file of random bytes in 1
// MiB pieces, in a torrent made by "vandrel make"; every download is
// compared with the seed's file by SHA-1.
//
// What the tests hold a transfer to: it completes with the seed's bytes;
// the seed sends no more than 1.05 times the torrent to a single leech
// (what a leech asks for twice costs the seed twice); and over a link with
// 50 ms of round trip, "vandrel get" takes at most 1.5 times as long as the
// other program does as the leech, on the same link from the same seed.
//
// What the seed sent is read off the kernel's counters of the seed host's
// interface: that host runs the seed alone, so every byte it sends goes to
// the leech, apart from a few announces to the tracker. The counters hold
// frames, so the headers are taken off, and the segments that TCP sent
// again (Netns::Sent::payload), leaving what the seed wrote to its socket:
// the piece messages, 13 bytes on every 16 KiB block, and a few hundred
// bytes of handshake. This counts the same way whichever program seeds and
// whatever it tells of itself; where the seed counts its own upload
// (transmission, qbittorrent), that count is held to the bound too. The
// harness test below checks the wire count against qbittorrent's.
//
// Habits of the peers that shape the tests: transmission, as a leech,
// declares interest about 10 s after connecting, and as a seed answers in
// bursts every half second (about 6 MB/s); aria2c, over 50 ms, keeps few
// requests outstanding and moves a few MB/s at most (256 MiB in about 80
// s), so its run is cut short once it has shown that it would take longer
// than "vandrel get" did, divided by the factor allowed.
//
// On a failure the tests print the progress seen and the tails of the
// programs' logs. Tests that cannot make namespaces (not root, no ip netns,
// no vde2 for the delayed link) are skipped.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/aria2.h"
#include "support/child.h"
#include "support/elapsed.h"
#include "support/netns.h"
#include "support/opentracker.h"
#include "support/padded_torrent.h"
#include "support/qbittorrent.h"
#include "support/run_program.h"
#include "support/share.h"
#include "support/temp_dir.h"
#include "support/transfer_watch.h"
#include "support/transmission.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t mib = size_t(1) << 20;
// The sanitizers' build runs the same transfers on less data.
#ifdef VANDREL_SANITIZED
constexpr size_t share_size = 64 * mib;
constexpr size_t delayed_size = 32 * mib;
#else
constexpr size_t share_size = 512 * mib;
constexpr size_t delayed_size = 256 * mib;
#endif

// Each way, on the delayed link.
constexpr int one_way_ms = 25;
// Ports: every host has its own, so they can be the same everywhere.
constexpr uint16_t tracker_port = 6969, peer_port = 6881, vandrel_port = 6882, rpc_port = 9091;
// The time limit of every program a test starts.
constexpr int program_seconds = 600;
// The most that a seed may send a single leech, per byte of the torrent.
constexpr double upload_bound = 1.05;
// The most that "vandrel get" may take on the delayed link, per second that
// the other program takes.
constexpr double pace_bound = 1.5;

// The last lines of text, with carriage returns as line ends.
std::string
tail_text(std::string text, size_t lines = 12) {
  for (char& c : text)
    if (c == '\r')
      c = '\n';
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
    at = text.rfind('\n', at - 1);
  return "\n" + (at == std::string::npos ? text : text.substr(at + 1));
}

// The last lines of the file at path, under its name.
std::string
tail(const std::string& path, size_t lines = 12) {
  std::ifstream input(path, std::ios::binary);
  return "\n--- " + path + ":" +
         tail_text(std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()), lines);
}

class NetnsInteropTest : public ::testing::Test {
protected:
  // Hosts: 1 the tracker, 2 the seed, 3 the leech (behind the delayed link
  // with delay), and extra more; size bytes of random data in seed/data.bin,
  // its torrent t.torrent and the tracker. Skips the test when namespaces
  // cannot be made here.
  void set_up(size_t size, bool delay = false, int extra = 0) {
    const std::string missing = Netns::unavailable(delay);
    if (!missing.empty())
      GTEST_SKIP() << missing;
    m_net.reset(new Netns(delay ? 2 : 3 + extra, program_seconds));
    if (delay)
      m_net->add_delayed_host(one_way_ms);

    m_share.reset(new Share(m_dir, size, announce_url(tracker(), tracker_port)));
    m_tracker = m_share->start_tracker(tracker(), tracker_port, program_seconds);
  }

  const NetnsHost& tracker() const { return m_net->host(1); }
  const NetnsHost& seed_host() const { return m_net->host(2); }
  const NetnsHost& leech_host() const { return m_net->host(3); }
  std::string torrent() const { return m_dir / "t.torrent"; }
  std::string mib_text() const { return std::to_string(m_share->size / mib) + " MiB"; }

  // Waits up to a minute for the tracker to count the seed.
  bool seed_announced() const {
    const Clock::time_point start = Clock::now();
    while (m_tracker->seeders(m_share->info_hash) < 1) {
      if (seconds_since(start) > 60)
        return false;
      ::usleep(200000);
    }
    return true;
  }

  // Expects the leech's file below dir to be the seed's.
  void expect_seed_bytes(const std::string& dir, const std::string& who) const {
    struct stat st;
    const std::string path = dir + "/data.bin";
    const long long size = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    const std::string digest = file_sha1(path);
    EXPECT_EQ(digest, m_share->sha1) << who << "'s " << path << ": " << size << " of " << m_share->size
                                     << " bytes, SHA-1 not the seed's";
  }

  // Expects bytes, sent by the seed to a single leech, to be within the
  // bound.
  void expect_upload(double bytes, const std::string& counted_by) const {
    const double ratio = bytes / m_share->size;
    std::printf("[ figures  ] the seed sent %.4f x the torrent (%s)\n", ratio, counted_by.c_str());
    EXPECT_LE(ratio, upload_bound) << "the seed sent " << bytes << " bytes for a torrent of " << m_share->size
                                   << ", counted by " << counted_by;
  }

  // "vandrel get" in host, from the peer at peer, into dir; its output to
  // get.log.
  std::unique_ptr<Child> start_get(const NetnsHost& host, const std::string& dir, const std::string& peer) const {
    return m_net->start(host,
                        {VANDREL_CLI_PATH, "get", torrent(), "-o", dir, "--peer", peer, "--port",
                         std::to_string(vandrel_port) + "-" + std::to_string(vandrel_port), "--bind", host.address},
                        m_dir / "get.log");
  }

  std::unique_ptr<Child> start_seed() const {
    return m_net->start(seed_host(),
                        {VANDREL_CLI_PATH, "seed", torrent(), m_dir / "seed", "--port",
                         std::to_string(vandrel_port) + "-" + std::to_string(vandrel_port), "--bind",
                         seed_host().address},
                        m_dir / "seed.log");
  }

  // aria2c in host, running hook once complete.
  static Aria2Options aria2_options(const NetnsHost& host, const std::string& hook = "") {
    Aria2Options options(program_seconds);
    options.address = host.address;
    options.prefix = host.exec();
    options.on_complete = hook;
    return options;
  }

  std::string seed_address() const { return seed_host().address + ":" + std::to_string(peer_port); }

  double get_progress() const { return last_progress(m_dir.read("get.log")); }
  bool get_done() const { return shows_done(m_dir.read("get.log")); }

  // Runs "vandrel get" in host from the seed at peer into m_dir/dir until
  // it completes (and then exits with 0) or fails; the outcome of the wait.
  Outcome run_get(const NetnsHost& host, const std::string& dir, const std::string& peer, double limit) {
    const Clock::time_point start = Clock::now();
    const std::unique_ptr<Child> get = start_get(host, m_dir / dir, peer);
    const Outcome outcome = watch(
      start, limit, [this] { return get_progress(); }, [this] { return get_done(); });
    if (outcome.done) {
      EXPECT_EQ(get->wait(30), 0) << "vandrel get did not end by itself once complete" << tail(m_dir / "get.log");
    }
    return outcome;
  }

  // Expects the other program on the delayed link, which completed or was
  // stopped at other_limit(get), to be slower than the bound allows
  // "vandrel get", which completed as get.
  void expect_pace(const Outcome& get, const std::string& other_name, const Outcome& other) const {
    std::printf("[ figures  ] %s over %d ms of round trip: vandrel get %.1f s, %s %s\n", mib_text().c_str(),
                2 * one_way_ms, get.seconds, other_name.c_str(), other.describe().c_str());
    if (other.done) {
      EXPECT_LE(get.seconds, pace_bound * other.seconds)
        << "vandrel get took " << get.seconds << " s, " << other_name << " " << other.seconds << " s";
    } else {
      // Stopped once it had taken longer than get.seconds / pace_bound:
      // the bound holds; that it had data shows that it was running.
      EXPECT_GT(other.progress, 0) << other_name << " received nothing on the delayed link in " << other.seconds
                                   << " s: the harness, not the product, failed";
    }
  }

  // "vandrel get" on the delayed link from the seed, which serves it alone:
  // it completes with the seed's bytes, the seed sending no more than the
  // bound; seed_state tells of the seed when it does not complete.
  Outcome run_delayed_get(const std::function<std::string()>& seed_state) {
    const Netns::Sent before = m_net->sent(seed_host());
    const Outcome get = run_get(leech_host(), "get", seed_address(), 300);
    expect_upload((m_net->sent(seed_host()) - before).payload(), "the seed host's interface");
    if (!get.done) {
      ADD_FAILURE() << get.describe() << tail(m_dir / "get.log") << "\n" << seed_state();
      return get;
    }
    expect_seed_bytes(m_dir / "get", "vandrel get");
    return get;
  }

  // How long the other program on the delayed link may run: until it has
  // shown itself slower than the bound allows the get, and at least long
  // enough to show that it moves data.
  static double other_limit(const Outcome& get) { return std::max(get.seconds / pace_bound + 1, 20.0); }

  TempDir m_dir;       // seed/ with the data, the torrent, the logs, each leech's directory
  TempDir m_seedLogs;  // an aria2c seed's
  std::unique_ptr<Netns> m_net;
  std::unique_ptr<Share> m_share;
  std::unique_ptr<Opentracker> m_tracker;
};

// The harness on its own: qbittorrent seeds to aria2c and transmission,
// each on a host of its own, which find it through the tracker; both end
// with the seed's bytes, and what the seed host's interface counts as sent
// agrees with what qbittorrent counts as uploaded.
TEST_F(NetnsInteropTest, other_programs_exchange_data_between_hosts) {
  ASSERT_NO_FATAL_FAILURE(set_up(32 * mib, false, 1));
  if (IsSkipped())
    return;
  const NetnsHost& second_leech = m_net->host(4);
  Qbittorrent seed(seed_host().exec(), peer_port, program_seconds);
  seed.add(torrent(), m_dir / "seed");
  ASSERT_TRUE(seed_announced()) << seed.info(m_share->hex_hash).dump() << tail_text(seed.log());
  const Netns::Sent before = m_net->sent(seed_host());

  Aria2 aria2(torrent(), m_dir / "aria2c", peer_port, false, m_dir, aria2_options(leech_host()));
  Transmission transmission(peer_port, rpc_port, program_seconds, second_leech.address, second_leech.exec());
  transmission.add(torrent(), m_dir / "transmission");

  const Clock::time_point start = Clock::now();
  const Outcome outcome = watch(
    start, 120, [&] { return transmission.progress(m_share->hex_hash); },
    [&] { return transmission.is_complete(m_share->hex_hash); });
  EXPECT_TRUE(outcome.done) << outcome.describe() << transmission.info(m_share->hex_hash)
                            << tail_text(transmission.log());
  EXPECT_EQ(aria2.wait(std::max(1.0, 120 - seconds_since(start))), 0) << tail(m_dir / "aria2c.log");
  EXPECT_EQ(transmission.stop(), 0);
  expect_seed_bytes(m_dir / "aria2c", "aria2c");
  expect_seed_bytes(m_dir / "transmission", "transmission");

  const double wire = (m_net->sent(seed_host()) - before).payload();
  const double counted = seed.uploaded(m_share->hex_hash);
  std::printf("[ figures  ] qbittorrent uploaded %.0f bytes, its interface sent %.0f of payload\n", counted, wire);
  EXPECT_GE(counted, m_share->size);
  EXPECT_NEAR(wire / counted, 1, 0.01);
}

// The seed serves a transmission leech, which finds it through the tracker
// and dials it.
TEST_F(NetnsInteropTest, seed_serves_a_transmission_leech) {
  ASSERT_NO_FATAL_FAILURE(set_up(share_size));
  if (IsSkipped())
    return;
  const std::unique_ptr<Child> seed = start_seed();
  ASSERT_TRUE(seed_announced()) << tail(m_dir / "seed.log");
  const Netns::Sent before = m_net->sent(seed_host());

  Transmission leech(peer_port, rpc_port, program_seconds, leech_host().address, leech_host().exec());
  leech.add(torrent(), m_dir / "transmission");
  const Outcome outcome = watch(
    Clock::now(), 300, [&] { return leech.progress(m_share->hex_hash); },
    [&] { return leech.is_complete(m_share->hex_hash); });
  std::printf("[ figures  ] %s to transmission: %s\n", mib_text().c_str(), outcome.describe().c_str());
  EXPECT_TRUE(outcome.done) << outcome.describe() << "\n"
                            << leech.info(m_share->hex_hash) << tail_text(leech.log()) << tail(m_dir / "seed.log");
  const int64_t received = leech.downloaded(m_share->hex_hash);
  EXPECT_EQ(leech.stop(), 0);
  expect_seed_bytes(m_dir / "transmission", "transmission");
  expect_upload((m_net->sent(seed_host()) - before).payload(),
                "the seed host's interface; transmission counts " + std::to_string(received) + " received");
}

TEST_F(NetnsInteropTest, seed_serves_a_qbittorrent_leech) {
  ASSERT_NO_FATAL_FAILURE(set_up(share_size));
  if (IsSkipped())
    return;
  const std::unique_ptr<Child> seed = start_seed();
  ASSERT_TRUE(seed_announced()) << tail(m_dir / "seed.log");
  const Netns::Sent before = m_net->sent(seed_host());

  Qbittorrent leech(leech_host().exec(), peer_port, program_seconds);
  leech.add(torrent(), m_dir / "qbittorrent");
  const Outcome outcome = watch(
    Clock::now(), 300, [&] { return leech.progress(m_share->hex_hash); },
    [&] { return leech.progress(m_share->hex_hash) >= 1; });
  std::printf("[ figures  ] %s to qbittorrent: %s\n", mib_text().c_str(), outcome.describe().c_str());
  EXPECT_TRUE(outcome.done) << outcome.describe() << "\n"
                            << leech.info(m_share->hex_hash).dump() << tail_text(leech.log())
                            << tail(m_dir / "seed.log");
  const int64_t received = leech.downloaded(m_share->hex_hash);
  EXPECT_EQ(leech.stop(), 0);
  expect_seed_bytes(m_dir / "qbittorrent", "qbittorrent");
  expect_upload((m_net->sent(seed_host()) - before).payload(),
                "the seed host's interface; qbittorrent counts " + std::to_string(received) + " received");
}

TEST_F(NetnsInteropTest, get_downloads_from_a_transmission_seed) {
  ASSERT_NO_FATAL_FAILURE(set_up(share_size));
  if (IsSkipped())
    return;
  Transmission seed(peer_port, rpc_port, program_seconds, seed_host().address, seed_host().exec());
  seed.add(torrent(), m_dir / "seed");
  ASSERT_TRUE(seed_announced()) << seed.info(m_share->hex_hash) << tail_text(seed.log());
  const Netns::Sent before = m_net->sent(seed_host());

  const Outcome outcome = run_get(leech_host(), "get", seed_address(), 300);
  std::printf("[ figures  ] %s from transmission: %s\n", mib_text().c_str(), outcome.describe().c_str());
  EXPECT_TRUE(outcome.done) << outcome.describe() << tail(m_dir / "get.log") << "\n"
                            << seed.info(m_share->hex_hash) << tail_text(seed.log());
  expect_seed_bytes(m_dir / "get", "vandrel get");
  expect_upload((m_net->sent(seed_host()) - before).payload(), "the seed host's interface");
  expect_upload(seed.uploaded(m_share->hex_hash), "transmission");
}

TEST_F(NetnsInteropTest, get_downloads_from_a_qbittorrent_seed) {
  ASSERT_NO_FATAL_FAILURE(set_up(share_size));
  if (IsSkipped())
    return;
  Qbittorrent seed(seed_host().exec(), peer_port, program_seconds);
  seed.add(torrent(), m_dir / "seed");
  ASSERT_TRUE(seed_announced()) << seed.info(m_share->hex_hash).dump() << tail_text(seed.log());
  const Netns::Sent before = m_net->sent(seed_host());

  const Outcome outcome = run_get(leech_host(), "get", seed_address(), 300);
  std::printf("[ figures  ] %s from qbittorrent: %s\n", mib_text().c_str(), outcome.describe().c_str());
  EXPECT_TRUE(outcome.done) << outcome.describe() << tail(m_dir / "get.log") << "\n"
                            << seed.info(m_share->hex_hash).dump() << tail_text(seed.log());
  expect_seed_bytes(m_dir / "get", "vandrel get");
  expect_upload((m_net->sent(seed_host()) - before).payload(), "the seed host's interface");
  expect_upload(seed.uploaded(m_share->hex_hash), "qbittorrent");
}

// On the delayed link, from an aria2c seed: "vandrel get", then an aria2c
// leech, one after the other on the same host.
TEST_F(NetnsInteropTest, get_on_a_delayed_link_keeps_pace_with_aria2c) {
  ASSERT_NO_FATAL_FAILURE(set_up(delayed_size, true));
  if (IsSkipped())
    return;
  Aria2 seed(torrent(), m_dir / "seed", peer_port, true, m_seedLogs, aria2_options(seed_host()));
  ASSERT_TRUE(seed_announced()) << tail(m_seedLogs / "aria2c.log");

  const Outcome get = run_delayed_get([this] { return tail(m_seedLogs / "aria2c.log"); });
  if (!get.done)
    return;

  // aria2c's completion hook marks the moment every piece is verified.
  m_dir.write("done.sh", "#!/bin/sh\ntouch " + m_dir / "aria2c.done" + "\n");
  ::chmod((m_dir / "done.sh").c_str(), 0755);
  const Clock::time_point start = Clock::now();
  Outcome other;
  {
    Aria2 leech(torrent(), m_dir / "aria2c", peer_port, false, m_dir, aria2_options(leech_host(), m_dir / "done.sh"));
    const std::string file = m_dir / "aria2c/data.bin";
    other = watch(
      start, other_limit(get),
      [&] {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0 ? double(st.st_blocks) * 512 / m_share->size : 0.0;
      },
      [&] { return ::access((m_dir / "aria2c.done").c_str(), F_OK) == 0; });
  }
  expect_pace(get, "aria2c", other);
  if (other.done)
    expect_seed_bytes(m_dir / "aria2c", "aria2c");
}

// On the delayed link, from a qbittorrent seed: "vandrel get", then a
// qbittorrent leech, one after the other on the same host.
TEST_F(NetnsInteropTest, get_on_a_delayed_link_keeps_pace_with_qbittorrent) {
  ASSERT_NO_FATAL_FAILURE(set_up(delayed_size, true));
  if (IsSkipped())
    return;
  Qbittorrent seed(seed_host().exec(), peer_port, program_seconds);
  seed.add(torrent(), m_dir / "seed");
  ASSERT_TRUE(seed_announced()) << seed.info(m_share->hex_hash).dump() << tail_text(seed.log());

  const Outcome get = run_delayed_get([&] { return seed.info(m_share->hex_hash).dump() + tail_text(seed.log()); });
  if (!get.done)
    return;

  // Timed from the torrent's adding: its start-up is not counted.
  Qbittorrent leech(leech_host().exec(), peer_port, program_seconds);
  const Clock::time_point start = Clock::now();
  leech.add(torrent(), m_dir / "qbittorrent");
  const Outcome other = watch(
    start, other_limit(get), [&] { return leech.progress(m_share->hex_hash); },
    [&] { return leech.progress(m_share->hex_hash) >= 1; });
  expect_pace(get, "qbittorrent", other);
  if (other.done)
    expect_seed_bytes(m_dir / "qbittorrent", "qbittorrent");
}

// Torrents aligned by padding files (hybrid ones among them) between
// "vandrel" and qbittorrent, each on a host of its own, from data laid out
// without padding files: both ways the download completes with the seed's
// bytes, what vandrel reads as zeros for the padding hashing as what
// qbittorrent expects, and vandrel writes no padding file.
class NetnsPaddingTest : public NetnsInteropTest, public ::testing::WithParamInterface<PaddedLayout> {
protected:
  // The hosts of NetnsInteropTest, no tracker; the torrent t.torrent over
  // the files in m_dir/padded. Skips the test when namespaces cannot be
  // made here.
  void set_up_padded() {
    const std::string missing = Netns::unavailable();
    if (!missing.empty())
      GTEST_SKIP() << missing;
    m_net.reset(new Netns(3, program_seconds));
    m_files = GetParam().torrent("padded");
    const vandrel::Object metainfo = m_files.create(m_dir, 11);
    std::ostringstream bytes;
    bytes << metainfo;
    m_dir.write("t.torrent", bytes.str());
    // qbittorrent names a hybrid torrent by its second version's hash, cut
    // to 20 bytes.
    std::ostringstream info;
    info << metainfo.get_key("info");
    const std::string raw =
      m_files.hybrid ? PaddedTorrent::sha256(info.str()) : vandrel::object_sha1(&metainfo.get_key("info"));
    m_hexHash = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(raw.c_str()));
  }

  // Expects the files below dir/padded to be the seed's, and nothing else.
  void expect_seed_files(const std::string& dir, const std::string& who) const {
    for (const auto& file : m_files.files)
      EXPECT_EQ(file_sha1(dir + "/padded/" + file.first), file_sha1(m_dir / ("padded/" + file.first)))
        << who << "'s " << file.first;
  }

  PaddedTorrent m_files;
  std::string m_hexHash;  // the info hash that qbittorrent names the torrent by
};

TEST_P(NetnsPaddingTest, seed_of_files_without_padding_serves_a_qbittorrent_leech) {
  ASSERT_NO_FATAL_FAILURE(set_up_padded());
  if (IsSkipped())
    return;
  Qbittorrent leech(leech_host().exec(), peer_port, program_seconds);
  leech.add(torrent(), m_dir / "qbittorrent");
  const std::unique_ptr<Child> seed =
    m_net->start(seed_host(),
                 {VANDREL_CLI_PATH, "seed", torrent(), m_dir.path(), "--port",
                  std::to_string(vandrel_port) + "-" + std::to_string(vandrel_port), "--bind", seed_host().address,
                  "--peer", leech_host().address + ":" + std::to_string(peer_port)},
                 m_dir / "seed.log");

  const Outcome outcome = watch(
    Clock::now(), 120, [&] { return leech.progress(m_hexHash); }, [&] { return leech.progress(m_hexHash) >= 1; });
  EXPECT_TRUE(outcome.done) << outcome.describe() << "\n"
                            << leech.info(m_hexHash).dump() << tail_text(leech.log()) << tail(m_dir / "seed.log");
  EXPECT_EQ(leech.stop(), 0);
  expect_seed_files(m_dir / "qbittorrent", "qbittorrent");
}

TEST_P(NetnsPaddingTest, get_from_a_qbittorrent_seed_writes_no_padding_files) {
  ASSERT_NO_FATAL_FAILURE(set_up_padded());
  if (IsSkipped())
    return;
  Qbittorrent seed(seed_host().exec(), peer_port, program_seconds);
  seed.add(torrent(), m_dir.path());
  const Outcome checked = watch(
    Clock::now(), 60, [&] { return seed.progress(m_hexHash); }, [&] { return seed.progress(m_hexHash) >= 1; });
  ASSERT_TRUE(checked.done) << "qbittorrent did not find its data complete: " << seed.info(m_hexHash).dump()
                            << tail_text(seed.log());

  const Outcome get = run_get(leech_host(), "get", seed_address(), 120);
  EXPECT_TRUE(get.done) << get.describe() << tail(m_dir / "get.log") << "\n"
                        << seed.info(m_hexHash).dump() << tail_text(seed.log());
  expect_seed_files(m_dir / "get", "vandrel get");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "get/padded/.pad"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, NetnsPaddingTest, ::testing::ValuesIn(padded_layouts()),
                         [](const ::testing::TestParamInfo<PaddedLayout>& info) { return info.param.label; });

}  // namespace
