// "vandrel get" and "vandrel seed" in swarms with BitTorrent programs that
// no one here wrote: Debian's aria2c and transmission-daemon, on loopback,
// with a fresh opentracker as the tracker of each test. The data is a
// directory of two random files whose piece boundaries fall inside the
// files, in a torrent made by "vandrel make"; each test compares every
// downloader's files with the seed's.
//
// Every program of a test runs on a loopback address of the test's own
// (loopback::OwnHost), on ports fixed before they start.
//
// Habits of the peers shape the tests. transmission never connects out to a
// peer on loopback, so a vandrel that should serve it is given its address,
// and it answers requests only every half second, so what it seeds is small.
// It and vandrel keep one connection per host, so on loopback each of them
// exchanges data with one peer at a time; aria2c, which learns peers only
// from trackers, takes several.

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/aria2.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/opentracker.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "support/transmission.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using Clock = std::chrono::steady_clock;

namespace {

// Every wait of a test ends by this long after its start, so that with the
// stops that follow a failing test ends within about two minutes.
constexpr std::chrono::seconds test_limit(100);
// The time limit of every program a test starts.
constexpr int program_seconds = 150;

// The two files of the data, below the torrent's directory "share".
const char* const share_files[] = {"a.bin", "sub/b.bin"};

class InteropTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_deadline = Clock::now() + test_limit;
    m_trackerPort = m_own.port(0);
    m_aria2Port = m_own.port(1);
    m_vandrelPort = m_own.port(2);
    m_transmissionPort = m_own.port(3);
    m_rpcPort = m_own.port(4);
    ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
  }

  // Writes random data of about size bytes into seed/share, makes the
  // torrent t.torrent of it with 256 KiB pieces, announced to the tracker
  // over scheme ("http" or "udp"), and starts the tracker.
  void make_share(size_t size, const std::string& scheme = "http") {
    std::mt19937 random(size);
    const size_t sizes[] = {size * 3 / 4 + 1, size / 4 + 4321};
    ASSERT_EQ(::mkdir((m_dir / "seed/share").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m_dir / "seed/share/sub").c_str(), 0755), 0);
    for (size_t i = 0; i < 2; ++i)
      m_dir.write(std::string("seed/share/") + share_files[i], random_bytes(random, sizes[i]));

    const std::string announce = scheme + "://" + m_own.endpoint(0) + "/announce";
    const RunResult made = run_program(
      {VANDREL_CLI_PATH, "make", m_dir / "seed/share", "-o", torrent(), "--tracker", announce, "--piece-size", "256K"},
      m_dir / "make.out", m_dir / "make.err");
    ASSERT_EQ(made.status, 0) << made.err;

    std::istringstream bytes(m_dir.read("t.torrent"));
    vandrel::Object metainfo;
    bytes >> metainfo;
    m_infoHash = vandrel::object_sha1(&metainfo.get_key("info"));
    m_hexHash = vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(m_infoHash.c_str()));
    m_tracker.reset(new Opentracker(m_trackerPort, {m_hexHash}, program_seconds, m_own.address));
  }

  std::string torrent() const { return m_dir / "t.torrent"; }

  // Polls done every 100 ms until it holds or the test's time is up.
  bool wait_for(const std::function<bool()>& done) const {
    while (!done()) {
      if (Clock::now() >= m_deadline)
        return false;
      ::usleep(100000);
    }
    return true;
  }

  // The test's time left, in seconds.
  double time_left() const { return std::chrono::duration<double>(m_deadline - Clock::now()).count(); }

  // Waits for the tracker to count one seeder: the seed has announced.
  bool seed_announced() const {
    return wait_for([this] { return m_tracker->seeders(m_infoHash) == 1; });
  }

  // vandrel get into out, listening on our port, with the peers and the
  // options given.
  std::unique_ptr<Child> start_get(const std::string& out, const std::vector<uint16_t>& peers = {},
                                   const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{VANDREL_CLI_PATH, "get", torrent(), "-o", out};
    add_network(&args, peers);
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<Child>(args, m_dir / "get.log", program_seconds);
  }

  std::unique_ptr<Child> start_seed(const std::vector<uint16_t>& peers = {},
                                    const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{VANDREL_CLI_PATH, "seed", torrent(), m_dir / "seed"};
    add_network(&args, peers);
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<Child>(args, m_dir / "seed.log", program_seconds);
  }

  // Expects the files of the share below dir, a directory below m_dir, to
  // be the seed's.
  void expect_seed_files(const std::string& dir) const {
    for (const char* file : share_files) {
      const std::string name = std::string("share/") + file;
      const std::string copy = m_dir.read(dir + "/" + name), original = m_dir.read("seed/" + name);
      EXPECT_TRUE(copy == original) << dir << "/" << name << ": " << copy.size() << " of " << original.size()
                                    << " bytes, or different bytes";
    }
  }

  std::string log(const std::string& name) const { return "\n" + name + ":\n" + m_dir.read(name); }

  // aria2c on the test's address, announcing every second with reannounce.
  Aria2Options aria2_options(bool reannounce) const {
    Aria2Options options(program_seconds, reannounce);
    options.address = m_own.address;
    return options;
  }

  // The network options of a vandrel on an address of its own.
  static std::vector<std::string> bound(const loopback::OwnHost& host) {
    return {"--bind", host.address, "--port", std::to_string(host.port(0))};
  }

  const loopback::OwnHost m_own;  // the address of the tracker and of every program but those given their own
  TempDir m_dir;                  // seed/ with the data, the torrent, the logs, each downloader's directory
  Clock::time_point m_deadline;
  uint16_t m_trackerPort, m_aria2Port, m_vandrelPort, m_transmissionPort, m_rpcPort;
  std::string m_infoHash;  // raw
  std::string m_hexHash;
  std::unique_ptr<Opentracker> m_tracker;

private:
  void add_network(std::vector<std::string>* args, const std::vector<uint16_t>& peers) const {
    args->insert(args->end(), {"--port", std::to_string(m_vandrelPort), "--bind", m_own.address});
    for (uint16_t peer : peers)
      args->insert(args->end(), {"--peer", m_own.address + ":" + std::to_string(peer)});
  }
};

// get finds the aria2c seed through the tracker alone.
TEST_F(InteropTest, get_downloads_from_an_aria2_seed) {
  ASSERT_NO_FATAL_FAILURE(make_share(4 << 20));
  Aria2 seed(torrent(), m_dir / "seed", m_aria2Port, true, m_dir, aria2_options(false));
  ASSERT_TRUE(seed_announced()) << log("aria2c.log");

  const std::unique_ptr<Child> get = start_get(m_dir / "get");
  EXPECT_EQ(get->wait(time_left()), 0) << log("get.log") << log("aria2c.log");
  expect_seed_files("get");
}

// aria2c takes peers only from trackers: it finds the seed there.
TEST_F(InteropTest, an_aria2_leech_downloads_from_seed) {
  ASSERT_NO_FATAL_FAILURE(make_share(4 << 20));
  const std::unique_ptr<Child> seed = start_seed();
  ASSERT_TRUE(seed_announced()) << log("seed.log");

  Aria2 leech(torrent(), m_dir / "aria2c", m_aria2Port, false, m_dir, aria2_options(true));
  EXPECT_EQ(leech.wait(time_left()), 0) << log("aria2c.log") << log("seed.log");
  expect_seed_files("aria2c");
}

// get connects out to the transmission seed that the tracker names.
TEST_F(InteropTest, get_downloads_from_a_transmission_seed) {
  ASSERT_NO_FATAL_FAILURE(make_share(1 << 20));
  Transmission seed(m_transmissionPort, m_rpcPort, program_seconds, m_own.address);
  seed.add(torrent(), m_dir / "seed");
  ASSERT_TRUE(wait_for([&] { return seed.is_complete(m_hexHash) && seed.is_running(m_hexHash); }))
    << seed.info(m_hexHash);
  ASSERT_TRUE(seed_announced()) << seed.log();

  const std::unique_ptr<Child> get = start_get(m_dir / "get");
  EXPECT_EQ(get->wait(time_left()), 0) << log("get.log") << seed.info(m_hexHash) << seed.log();
  expect_seed_files("get");
}

// The seed, given the leech's address, connects to it; the leech asks for
// data only about 10 s later.
TEST_F(InteropTest, a_transmission_leech_downloads_from_seed) {
  ASSERT_NO_FATAL_FAILURE(make_share(4 << 20));
  Transmission leech(m_transmissionPort, m_rpcPort, program_seconds, m_own.address);
  leech.add(torrent(), m_dir / "transmission");
  ASSERT_TRUE(wait_for([&] { return leech.is_running(m_hexHash); })) << leech.info(m_hexHash);

  const std::unique_ptr<Child> seed = start_seed({leech.peer_port()});
  EXPECT_TRUE(wait_for([&] { return leech.is_complete(m_hexHash); }))
    << leech.info(m_hexHash) << leech.log() << log("seed.log");
  EXPECT_EQ(leech.stop(), 0);
  expect_seed_files("transmission");
}

// aria2c seeds to two leeches at once: get, given its address, and
// transmission, which aria2c finds at one of its announces every second.
// Both leeches take one connection per host and so, on loopback, one peer
// each: aria2c, which serves both.
TEST_F(InteropTest, get_and_transmission_leech_from_an_aria2_seed_together) {
  ASSERT_NO_FATAL_FAILURE(make_share(4 << 20));
  Aria2 seed(torrent(), m_dir / "seed", m_aria2Port, true, m_dir, aria2_options(true));
  ASSERT_TRUE(seed_announced()) << log("aria2c.log");
  Transmission leech(m_transmissionPort, m_rpcPort, program_seconds, m_own.address);
  leech.add(torrent(), m_dir / "transmission");
  ASSERT_TRUE(wait_for([&] { return leech.is_running(m_hexHash); })) << leech.info(m_hexHash);

  const std::unique_ptr<Child> get = start_get(m_dir / "get", {seed.port()});
  EXPECT_EQ(get->wait(time_left()), 0) << log("get.log") << log("aria2c.log");
  EXPECT_TRUE(wait_for([&] { return leech.is_complete(m_hexHash); }))
    << leech.info(m_hexHash) << leech.log() << log("aria2c.log");
  EXPECT_EQ(leech.stop(), 0);
  expect_seed_files("get");
  expect_seed_files("transmission");
}

// An initial seed spreads the torrent through three "vandrel get" and an
// aria2c, all found through the tracker, each on an address of its own:
// every leech completes, and the seed uploads little more than one copy
// before it goes on as an ordinary seed.
TEST_F(InteropTest, an_initial_seed_spreads_one_copy_to_get_and_aria2_leeches) {
  constexpr int gets = 3;
  ASSERT_NO_FATAL_FAILURE(make_share(8 << 20));
  const loopback::OwnHost seed_host, aria2_host, get_hosts[gets];
  std::vector<std::string> args{VANDREL_CLI_PATH, "seed", torrent(), m_dir / "seed", "--initial", "-v"};
  const std::vector<std::string> seed_network = bound(seed_host);
  args.insert(args.end(), seed_network.begin(), seed_network.end());
  std::unique_ptr<Child> seed(new Child(args, m_dir / "seed.log", program_seconds));
  ASSERT_TRUE(seed_announced()) << log("seed.log");

  Aria2Options options = aria2_options(true);
  options.address = aria2_host.address;
  Aria2 aria2(torrent(), m_dir / "aria2c", aria2_host.port(0), false, m_dir, options);

  std::vector<std::unique_ptr<Child>> leeches;
  for (int i = 0; i != gets; ++i) {
    const std::string name = "get" + std::to_string(i);
    std::vector<std::string> get{VANDREL_CLI_PATH, "get", torrent(), "-o", m_dir / name, "--seed-time", "100"};
    const std::vector<std::string> network = bound(get_hosts[i]);
    get.insert(get.end(), network.begin(), network.end());
    leeches.emplace_back(new Child(get, m_dir / (name + ".log"), program_seconds));
  }

  auto complete = [&](int i) {
    return m_dir.read("get" + std::to_string(i) + ".log").find("100.0%") != std::string::npos;
  };
  EXPECT_EQ(aria2.wait(time_left()), 0) << log("aria2c.log") << log("seed.log");
  EXPECT_TRUE(wait_for([&] { return complete(0) && complete(1) && complete(2); }))
    << log("get0.log") << log("get1.log") << log("get2.log") << log("seed.log");

  // The seed's summary, when it is stopped, says how much it uploaded.
  seed->signal(SIGINT);
  EXPECT_NE(seed->wait(10), -1);
  const std::string seed_log = m_dir.read("seed.log");
  EXPECT_NE(seed_log.find("initial seeding done after"), std::string::npos) << seed_log;
  const size_t at = seed_log.find(" uploaded in ");
  ASSERT_NE(at, std::string::npos) << seed_log;
  const size_t start = seed_log.rfind(", ", at) + 2;
  double amount = std::stod(seed_log.substr(start));
  const std::string unit = seed_log.substr(seed_log.find(' ', start) + 1, 3);
  amount *= unit == "GiB" ? 1024 : unit == "MiB" ? 1 : unit == "KiB" ? 1.0 / 1024 : 0;
  const double ratio = amount / 8.0;
  std::printf("initial seed uploaded %.1f MiB of a torrent of 8 MiB: %.2f times its size\n", amount, ratio);
  RecordProperty("upload_ratio", std::to_string(ratio));
  EXPECT_LE(ratio, 1.5) << seed_log;

  expect_seed_files("aria2c");
  for (int i = 0; i != gets; ++i)
    expect_seed_files("get" + std::to_string(i));
}

// A torrent with one "udp://" tracker and no other: the seed, aria2c (which
// announces over UDP only with its DHT on) and get, each on an address of
// its own, find each other there.
TEST_F(InteropTest, a_udp_only_torrent_spreads_to_aria2_and_get) {
  ASSERT_NO_FATAL_FAILURE(make_share(4 << 20, "udp"));
  const loopback::OwnHost seed_host, aria2_host, get_host;
  auto on = [](std::vector<std::string> args, const loopback::OwnHost& host) {
    const std::vector<std::string> network = bound(host);
    args.insert(args.end(), network.begin(), network.end());
    return args;
  };
  const Child seed(on({VANDREL_CLI_PATH, "seed", torrent(), m_dir / "seed", "-v"}, seed_host), m_dir / "seed.log",
                   program_seconds);
  ASSERT_TRUE(seed_announced()) << log("seed.log");

  Aria2Options options = aria2_options(true);
  options.address = aria2_host.address;
  options.dht = true;
  Aria2 aria2(torrent(), m_dir / "aria2c", aria2_host.port(0), false, m_dir, options);
  Child get(on({VANDREL_CLI_PATH, "get", torrent(), "-o", m_dir / "get"}, get_host), m_dir / "get.log",
            program_seconds);
  EXPECT_EQ(get.wait(time_left()), 0) << log("get.log") << log("seed.log");
  EXPECT_EQ(aria2.wait(time_left()), 0) << log("aria2c.log") << log("seed.log");
  expect_seed_files("get");
  expect_seed_files("aria2c");
  // The tracker handed the seed its own address back.
  EXPECT_THAT(m_dir.read("seed.log"),
              ::testing::ContainsRegex("share: announced to udp://" +
                                       std::regex_replace(m_own.address, std::regex("\\."), "\\.") +
                                       ":[0-9]+/announce: 1 peer, next announce in [0-9]+ s\n"));
}

// Encryption required on both sides, with aria2c seeding and leeching: the
// connections are encrypted, and the bytes arrive right.
TEST_F(InteropTest, encrypted_both_ways_with_aria2) {
  ASSERT_NO_FATAL_FAILURE(make_share(4 << 20));
  const std::vector<std::string> require{"--encryption", "require", "-v"};
  {
    Aria2Options options = aria2_options(false);
    options.require_rc4 = true;
    Aria2 seed(torrent(), m_dir / "seed", m_aria2Port, true, m_dir, options);
    ASSERT_TRUE(seed_announced()) << log("aria2c.log");
    const std::unique_ptr<Child> get = start_get(m_dir / "get", {seed.port()}, require);
    EXPECT_EQ(get->wait(time_left()), 0) << log("get.log") << log("aria2c.log");
    expect_seed_files("get");
    EXPECT_NE(m_dir.read("get.log").find("connected, encrypted, "), std::string::npos) << log("get.log");
  }

  // A fresh tracker, so that the aria2c seed it knew is gone. The old one
  // goes first: until then it holds the port, and its answers would pass
  // for the new one's.
  m_tracker.reset();
  m_tracker.reset(new Opentracker(m_trackerPort, {m_hexHash}, program_seconds, m_own.address));
  const std::unique_ptr<Child> seed = start_seed({}, require);
  ASSERT_TRUE(seed_announced()) << log("seed.log");
  Aria2Options options = aria2_options(true);
  options.require_rc4 = true;
  Aria2 leech(torrent(), m_dir / "aria2c", m_aria2Port, false, m_dir, options);
  EXPECT_EQ(leech.wait(time_left()), 0) << log("aria2c.log") << log("seed.log");
  expect_seed_files("aria2c");
  EXPECT_NE(m_dir.read("seed.log").find("connected, encrypted, "), std::string::npos) << log("seed.log");
}

// transmission requiring encryption, as the seed get dials and as the leech
// the seed dials.
TEST_F(InteropTest, encrypted_both_ways_with_transmission) {
  ASSERT_NO_FATAL_FAILURE(make_share(1 << 20));
  const std::vector<std::string> require{"--encryption", "require", "-v"};
  {
    Transmission seed(m_transmissionPort, m_rpcPort, program_seconds, m_own.address, {}, 2);
    seed.add(torrent(), m_dir / "seed");
    ASSERT_TRUE(wait_for([&] { return seed.is_complete(m_hexHash) && seed.is_running(m_hexHash); }))
      << seed.info(m_hexHash);
    const std::unique_ptr<Child> get = start_get(m_dir / "get", {m_transmissionPort}, require);
    EXPECT_EQ(get->wait(time_left()), 0) << log("get.log") << seed.log();
    expect_seed_files("get");
    EXPECT_NE(m_dir.read("get.log").find("connected, encrypted, "), std::string::npos) << log("get.log");
  }

  Transmission leech(m_transmissionPort, m_rpcPort, program_seconds, m_own.address, {}, 2);
  leech.add(torrent(), m_dir / "transmission");
  ASSERT_TRUE(wait_for([&] { return leech.is_running(m_hexHash); })) << leech.info(m_hexHash);
  const std::unique_ptr<Child> seed = start_seed({leech.peer_port()}, require);
  EXPECT_TRUE(wait_for([&] { return leech.is_complete(m_hexHash); }))
    << leech.info(m_hexHash) << leech.log() << log("seed.log");
  EXPECT_EQ(leech.stop(), 0);
  expect_seed_files("transmission");
  EXPECT_NE(m_dir.read("seed.log").find(" connected, encrypted, "), std::string::npos) << log("seed.log");
}

}  // namespace
