// "vandrel get" and "vandrel seed" run as programs on torrents over random
// data: what they print, their exit codes, their listening port, how a
// signal ends them, a download from a seed and, against a real opentracker
// on loopback, the started and stopped announces of a seed, from its bound
// address, on connections that are closed after the answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/dht_node.h"
#include "support/loopback.h"
#include "support/opentracker.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/hash_string.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using Clock = std::chrono::steady_clock;

namespace {

// The announce URL of the HTTP tracker at endpoint (ADDRESS:PORT).
std::string
announce_url(const std::string& endpoint) {
  return "http://" + endpoint + "/announce";
}

bool
ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The bytes of the file at name below directory.
std::string
file_bytes(const std::string& directory, const std::string& name) {
  std::ifstream input(directory + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

class GetSeedTest : public ::testing::Test {
protected:
  // Writes a torrent's data into m_data and its file into NAME.torrent;
  // returns the raw info hash.
  std::string make_torrent(TestTorrent files, const std::string& announce = "http://127.0.0.1:1/announce") {
    vandrel::Object metainfo = files.create(m_data, m_seed++);
    metainfo.insert_key("announce", announce);
    std::ostringstream bytes;
    bytes << metainfo;
    m_dir.write(files.name + ".torrent", bytes.str());
    return vandrel::object_sha1(&metainfo.get_key("info"));
  }

  static TestTorrent single(const std::string& name, size_t size) {
    TestTorrent files;
    files.name = name;
    files.single_size = size;
    return files;
  }

  static TestTorrent tree(const std::string& name) {
    TestTorrent files;
    files.name = name;
    files.files = {{"a", 30000}, {"sub/b", 20001}};
    return files;
  }

  RunResult vandrel(std::vector<std::string> args) const {
    args.insert(args.begin(), VANDREL_CLI_PATH);
    return run_program(args, m_dir / "out.txt", m_dir / "err.txt", 30);
  }

  // A seed on a port the system chooses, which its listening line names.
  std::vector<std::string> seed_args(const std::string& name) const {
    return {VANDREL_CLI_PATH, "seed", m_dir / (name + ".torrent"), m_data.path(), "--port", "0"};
  }

  TempDir m_dir;
  TempDir m_data;  // the torrents' data
  unsigned int m_seed = 1;
};

TEST_F(GetSeedTest, get_of_complete_data_finishes_at_once_for_every_torrent) {
  make_torrent(single("one.bin", 100000));
  make_torrent(tree("tree"));

  const auto start = Clock::now();
  const RunResult result =
    vandrel({"get", m_dir / "one.bin.torrent", m_dir / "tree.torrent", "-o", m_data.path(), "--port", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(result.err.find("one.bin  100.0%"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("tree  100.0%"), std::string::npos) << result.err;

  // Then it seeds for as long as it is asked to.
  const auto seeding = Clock::now();
  EXPECT_EQ(vandrel({"get", m_dir / "tree.torrent", "-o", m_data.path(), "--port", "0", "--seed-time", "1"}).status, 0);
  EXPECT_GE(Clock::now() - seeding, std::chrono::seconds(1));
}

// The seed says where it listens, and a signal stops it cleanly with the
// status a shell gives a program the signal ended.
TEST_F(GetSeedTest, seed_listens_until_a_signal_stops_it) {
  make_torrent(single("one.bin", 100000));

  for (const auto& c : {std::make_pair(SIGINT, 130), std::make_pair(SIGTERM, 143)}) {
    SCOPED_TRACE(c.first);
    Child seed(seed_args("one.bin"), m_dir / "err.txt");
    const ListeningPorts ports = listening_ports(m_dir / "err.txt");
    ASSERT_TRUE(accepts_connections(ports.tcp)) << m_dir.read("err.txt");

    seed.signal(c.first);
    EXPECT_EQ(seed.wait(5), c.second) << m_dir.read("err.txt");
    const std::string err = m_dir.read("err.txt");
    EXPECT_EQ(err.rfind("listening on port " + std::to_string(ports.tcp) + ", DHT on UDP port " +
                          std::to_string(ports.udp) + "\n",
                        0),
              0u)
      << err;
    EXPECT_TRUE(ends_with(err, "\nstopped\n")) << err;
  }
}

// With --port 0 a seed takes a port the system chooses, for TCP and for its
// DHT's UDP, and names both: two started at once both run, each where it
// says, its DHT node answering on its UDP port.
TEST_F(GetSeedTest, seeds_on_port_0_listen_where_they_say) {
  make_torrent(single("one.bin", 100000));
  std::vector<std::unique_ptr<Child>> seeds;
  for (const std::string name : {"first", "second"}) {
    std::vector<std::string> args = seed_args("one.bin");
    args.insert(args.end(), {"--state", m_dir / ("state-" + name)});
    seeds.emplace_back(new Child(args, m_dir / (name + ".txt")));
  }

  std::vector<uint16_t> taken;
  for (const std::string name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const ListeningPorts ports = listening_ports(m_dir / (name + ".txt"));
    ASSERT_NE(ports.tcp, 0) << m_dir.read(name + ".txt");
    ASSERT_NE(ports.udp, 0) << m_dir.read(name + ".txt");
    EXPECT_TRUE(accepts_connections(ports.tcp));
    EXPECT_TRUE(answers_ping(ports.udp)) << m_dir.read(name + ".txt");
    taken.push_back(ports.tcp);
  }
  EXPECT_NE(taken[0], taken[1]);

  for (const auto& seed : seeds) {
    seed->signal(SIGINT);
    EXPECT_EQ(seed->wait(10), 130);
  }
}

// An HTTP tracker on loopback that answers the first announce of each
// connection pair in turn with no peers and holds the next one unanswered,
// so that a started announce succeeds and the stopped one that follows
// waits. Serves up to 4 connections in at most 30 seconds.
class SilentStopTracker {
public:
  SilentStopTracker() : m_thread([this] { serve(); }) {}
  ~SilentStopTracker() {
    m_done = true;
    m_thread.join();
    for (int fd : m_held)
      ::close(fd);
  }
  SilentStopTracker(const SilentStopTracker&) = delete;
  SilentStopTracker& operator=(const SilentStopTracker&) = delete;

  uint16_t port() const { return m_listener.port(); }

private:
  void serve() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int count = 0; count < 4 && !m_done && Clock::now() < deadline;) {
      if (!loopback::wait_for(m_listener.fd, POLLIN, 100))
        continue;
      const int fd = ::accept(m_listener.fd, nullptr, nullptr);
      if (fd < 0)
        continue;
      if (count++ % 2 == 0) {
        char request[4096];
        if (loopback::wait_for(fd, POLLIN) && ::read(fd, request, sizeof(request)) > 0) {
          const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 27\r\n\r\nd8:intervali1800e5:peers0:e";
          (void)!::write(fd, answer.data(), answer.size());
        }
        ::close(fd);
      } else {
        m_held.push_back(fd);
      }
    }
  }

  loopback::Listener m_listener;
  std::vector<int> m_held;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// A tracker that never answers the stopped announce holds it up: the
// shutdown waits for it a bounded time, and a second SIGINT ends the
// program at once.
TEST_F(GetSeedTest, shutdown_waits_for_a_silent_tracker_only_so_long) {
  const SilentStopTracker tracker;
  make_torrent(single("one.bin", 100000), announce_url("127.0.0.1:" + std::to_string(tracker.port())));

  for (const bool again : {true, false}) {
    SCOPED_TRACE(again ? "second SIGINT" : "one SIGINT");
    Child seed(seed_args("one.bin"), m_dir / "err.txt");
    ASSERT_TRUE(accepts_connections(listening_port(m_dir / "err.txt")));
    // Time for the started announce to succeed.
    ::usleep(500000);

    seed.signal(SIGINT);
    ::usleep(300000);
    const auto stopping = Clock::now();
    if (again)
      seed.signal(SIGINT);
    // Within the wait for the tracker, a few seconds.
    EXPECT_EQ(seed.wait(8), 130);
    const auto waited = Clock::now() - stopping;
    EXPECT_EQ(waited < std::chrono::seconds(2), again) << m_dir.read("err.txt");
  }
}

// Interrupted before its data is complete, get says how to resume, having
// created the files to download into.
TEST_F(GetSeedTest, interrupted_get_of_missing_data_says_how_to_resume) {
  make_torrent(single("one.bin", 100000));
  const std::string empty = m_dir / "empty";

  Child get({VANDREL_CLI_PATH, "get", m_dir / "one.bin.torrent", "-o", empty, "--port", "0"}, m_dir / "err.txt");
  // Interrupted once the check is over and the download shows.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (m_dir.read("err.txt").find("one.bin  0.0%  0 B/97.7 KiB") == std::string::npos && Clock::now() < deadline)
    ::usleep(20000);

  get.signal(SIGINT);
  EXPECT_EQ(get.wait(5), 130);
  const std::string err = m_dir.read("err.txt");
  EXPECT_NE(err.find("one.bin  0.0%  0 B/97.7 KiB"), std::string::npos) << err;
  EXPECT_TRUE(ends_with(err, "\nstopped; run the same command again to resume\n")) << err;
}

// A private torrent takes its peers from its trackers only: a peer given
// by address is not dialled, and the user is told so once for each.
TEST_F(GetSeedTest, a_peer_given_for_a_private_torrent_is_ignored_with_a_note) {
  TestTorrent files = single("closed.bin", 100000);
  vandrel::Object metainfo = files.create(m_data);
  metainfo.get_key("info").insert_key("private", int64_t(1));
  std::ostringstream bytes;
  bytes << metainfo;
  m_dir.write("closed.bin.torrent", bytes.str());
  const loopback::Listener peer;
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());

  Child get({VANDREL_CLI_PATH, "get", m_dir / "closed.bin.torrent", "-o", m_dir / "out", "--port", "0",
             "--peer", address},
            m_dir / "err.txt");
  const std::string note =
    "closed.bin: --peer " + address + " ignored: the torrent is private, so its peers come from its trackers only\n";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (m_dir.read("err.txt").find("closed.bin  0.0%") == std::string::npos && Clock::now() < deadline)
    ::usleep(20000);

  get.signal(SIGINT);
  EXPECT_EQ(get.wait(5), 130);
  const std::string err = m_dir.read("err.txt");
  EXPECT_NE(err.find(note), std::string::npos) << err;
  EXPECT_EQ(err.find(note), err.rfind(note)) << err;
  EXPECT_FALSE(loopback::wait_for(peer.fd, POLLIN, 0)) << "the given peer was dialled";
}

TEST_F(GetSeedTest, bad_arguments_and_incomplete_data_end_with_one_line) {
  make_torrent(single("one.bin", 100000));
  make_torrent(tree("tree"));
  const std::string torrent = m_dir / "one.bin.torrent";
  ::mkdir((m_dir / "empty").c_str(), 0755);
  const loopback::Listener taken;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // part of the line
  } cases[] = {
    {{"get", torrent, "--peer", "127.0.0.1"}, 2, "invalid peer '127.0.0.1'"},
    {{"get", torrent, "--peer", "host.test:6881"}, 2, "invalid peer 'host.test:6881'"},
    {{"get", torrent, "--peer", "localhost:0"}, 2, "invalid peer 'localhost:0'"},
    {{"get", torrent, "--peer", "1.2.3.4:65536"}, 2, "invalid peer '1.2.3.4:65536'"},
    {{"seed", torrent, m_dir / "empty", "--port", "0"}, 1, "one.bin: the data in"},
    {{"seed", torrent, m_dir / "missing"}, 2, "missing: No such file or directory"},
    {{"get", torrent, "-o", m_data.path(), "--port", std::to_string(taken.port())}, 1, "no free port to listen on"},
    {{"get", torrent, "-o", m_data.path(), "--bind", "192.0.2.1"},
     2,
     "--bind 192.0.2.1: not an address of this machine"},
    {{"seed", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", m_data.path(), "--port", "0"},
     2,
     "magnet links are taken by get only"},
    {{"frob", torrent}, 2, "unknown command 'frob'; the commands are make, info, check, get, seed"},
    {{"seed", torrent, "-o", m_dir / "empty", "--port", "0"}, 1, "one.bin: the data in"},
    {{"seed", torrent}, 2, "no directory given: name the directory that holds the data, as DIR or -o DIR"},
    {{"check", torrent, m_data.path(), "-o", m_dir / "empty"}, 2, "two directories given"},
    {{"check", torrent, m_data / "one.bin"},
     2,
     m_data / "one.bin" + " is the torrent's file; give the directory that holds it: " + m_data.path()},
    {{"seed", m_dir / "tree.torrent", m_data / "tree", "--port", "0"},
     2,
     m_data / "tree" + " is the torrent's own directory; give the directory that holds it: " + m_data.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    const RunResult result = vandrel(c.args);
    EXPECT_EQ(result.status, c.status);
    // The port it listens on may be told first.
    const std::string err =
      result.err.substr(result.err.rfind("listening on ", 0) == 0 ? result.err.find('\n') + 1 : 0);
    EXPECT_EQ(err.rfind("vandrel: ", 0), 0u) << result.err;
    EXPECT_NE(err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << result.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(m_dir / "empty")) << "a seed without data creates no file";
}

// What a user watching get sees: a tracker that fails is told once, with
// its passkey masked, a UDP tracker still waiting says nothing, a given
// peer that cannot be reached is named, and the last line says how long the
// download took. --quiet prints nothing and --verbose every connection.
TEST_F(GetSeedTest, get_tells_what_its_trackers_and_peers_do) {
  make_torrent(single("one.bin", 4 << 20), "http://127.0.0.1:1/announce?passkey=s3cret");
  vandrel::Object metainfo;
  std::istringstream(m_dir.read("one.bin.torrent")) >> metainfo;
  vandrel::Object tier = vandrel::Object::create_list(), tiers = vandrel::Object::create_list();
  // The HTTP tracker is refused at once; the UDP one of the next tier is
  // still waiting for its answer when the download completes.
  tier.as_list().push_back(vandrel::Object("http://127.0.0.1:1/announce?passkey=s3cret"));
  tiers.as_list().push_back(tier);
  vandrel::Object next_tier = vandrel::Object::create_list();
  next_tier.as_list().push_back(vandrel::Object("udp://127.0.0.1:2/announce"));
  tiers.as_list().push_back(next_tier);
  metainfo.insert_key("announce-list", tiers);
  std::ostringstream bytes;
  bytes << metainfo;
  m_dir.write("one.bin.torrent", bytes.str());

  Child seed(seed_args("one.bin"), m_dir / "seed.txt");
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");
  // Nothing listens on an address of our own.
  const std::string away = loopback::OwnHost().endpoint(0);
  const auto get = [&](const std::string& out, const std::string& verbosity) {
    std::vector<std::string> args{"get",    m_dir / "one.bin.torrent",
                                  "-o",     m_dir / out,
                                  "--port", "0",
                                  "--peer", "127.0.0.1:" + std::to_string(seed_port),
                                  "--peer", away};
    if (!verbosity.empty())
      args.push_back(verbosity);
    return vandrel(args);
  };
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      n++;
    return n;
  };

  const RunResult normal = get("normal", "");
  EXPECT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(normal.err.find("s3cret"), std::string::npos) << normal.err;
  EXPECT_EQ(count(normal.err, "one.bin: tracker http://127.0.0.1:1/announce?\u2026: "), 1u) << normal.err;
  EXPECT_EQ(count(normal.err, "udp://"), 0u) << normal.err;
  EXPECT_NE(normal.err.find("peer " + away + ": could not connect\n"), std::string::npos) << normal.err;
  EXPECT_THAT(normal.err, ::testing::MatchesRegex(
                            ".*\none\\.bin: complete, 4\\.0 MiB downloaded in [0-9.]+s \\([0-9.]+ [KMG]iB/s on "
                            "average\\)\n"))
    << normal.err;

  const RunResult quiet = get("quiet", "--quiet");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  const RunResult verbose = get("verbose", "--verbose");
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.err.find("one.bin: peer 127.0.0.1:" + std::to_string(seed_port) + " connected, encrypted, given\n"),
            std::string::npos)
    << verbose.err;

  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");
}

TEST_F(GetSeedTest, seed_announces_started_and_on_interrupt_stopped) {
  const loopback::OwnHost own;
  const std::string info_hash = make_torrent(single("one.bin", 100000), announce_url(own.endpoint(0)));
  Opentracker tracker(own.port(0), {vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()))},
                      60, own.address);

  Child seed(seed_args("one.bin"), m_dir / "err.txt");
  ASSERT_TRUE(accepts_connections(listening_port(m_dir / "err.txt")));
  int seeders = 0;
  for (int tries = 0; tries < 100 && (seeders = tracker.seeders(info_hash)) != 1; tries++)
    ::usleep(50000);
  EXPECT_EQ(seeders, 1);

  // The stopped announce is sent before the program ends.
  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("err.txt");
  EXPECT_EQ(tracker.seeders(info_hash), 0);
}

// A seed serves a directory of files to get, which writes the same bytes
// in the same layout.
TEST_F(GetSeedTest, get_downloads_from_a_seed) {
  make_torrent(tree("tree"));
  Child seed(seed_args("tree"), m_dir / "seed.txt");
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");

  const std::string out = m_dir / "out";
  // Each --peer takes one address, and the torrent may follow it.
  const RunResult result = vandrel(
    {"get", "--peer", "localhost:" + std::to_string(seed_port), m_dir / "tree.torrent", "-o", out, "--port", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("tree  100.0%"), std::string::npos) << result.err;
  for (const char* file : {"tree/a", "tree/sub/b"})
    EXPECT_TRUE(file_bytes(out, file) == file_bytes(m_data.path(), file)) << file;

  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");
}

// The seed's line shows its upload while it serves and falls back to
// "up 0 B/s" within seconds once the download is done.
TEST_F(GetSeedTest, seed_shows_its_upload_rate_fall_to_zero_after_a_download) {
  make_torrent(single("one.bin", 8 << 20));
  Child seed(seed_args("one.bin"), m_dir / "seed.txt");
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");
  const RunResult got = vandrel({"get", m_dir / "one.bin.torrent", "-o", m_dir / "out", "--peer",
                                 "127.0.0.1:" + std::to_string(seed_port), "--port", "0"});
  ASSERT_EQ(got.status, 0) << got.err;

  // Lines come every 5 seconds when the output is not a terminal.
  const auto rates = [this] {
    std::vector<std::string> ups;
    std::istringstream lines(m_dir.read("seed.txt"));
    for (std::string line; std::getline(lines, line);)
      if (line.find(" up ") != std::string::npos)
        ups.push_back(line.substr(line.find(" up ") + 4, line.find("/s  peers") - line.find(" up ") - 4));
    return ups;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<std::string> ups;
  auto uploaded = ups.end();
  while (Clock::now() < deadline) {
    ups = rates();
    uploaded = std::find_if(ups.begin(), ups.end(), [](const std::string& up) { return up != "0 B"; });
    if (uploaded != ups.end() && ups.back() == "0 B")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(uploaded, ups.end()) << m_dir.read("seed.txt");
  EXPECT_EQ(ups.back(), "0 B") << m_dir.read("seed.txt");

  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130);
}

// Only the directory the user chose may be a symbolic link: a link in it
// named like the torrent's directory would send the files elsewhere.
TEST_F(GetSeedTest, a_link_in_place_of_the_torrents_directory_is_refused) {
  make_torrent(tree("tree"));
  TempDir elsewhere;
  const std::string out = m_dir / "out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (out + "/tree").c_str()), 0);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", m_dir / "tree.torrent", "-o", out, "--port", "0"},
        std::vector<std::string>{"check", m_dir / "tree.torrent", out}}) {
    SCOPED_TRACE(args[0]);
    const RunResult result = vandrel(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(out + "/tree: is a symbolic link; a torrent's files are not written through one"),
              std::string::npos)
      << result.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing is written through the link";
}

// Trackers hand each peer its own address back too; get must still find
// the seed on the same host through the tracker alone.
TEST_F(GetSeedTest, get_finds_the_seed_through_the_tracker_alone) {
  const loopback::OwnHost own;
  const std::string info_hash = make_torrent(single("one.bin", 100000), announce_url(own.endpoint(0)));
  Opentracker tracker(own.port(0), {vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()))},
                      60, own.address);

  Child seed(seed_args("one.bin"), m_dir / "seed.txt");
  ASSERT_TRUE(accepts_connections(listening_port(m_dir / "seed.txt"))) << m_dir.read("seed.txt");
  int seeders = 0;
  for (int tries = 0; tries < 100 && (seeders = tracker.seeders(info_hash)) != 1; tries++)
    ::usleep(50000);
  ASSERT_EQ(seeders, 1);

  const std::string out = m_dir / "out";
  const RunResult result = vandrel({"get", m_dir / "one.bin.torrent", "-o", out, "--port", "0", "--bind", "127.0.0.1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(file_bytes(out, "one.bin") == file_bytes(m_data.path(), "one.bin"));

  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");
}

// The connections to host:port in the host's table that the connecting
// side still holds open: ESTABLISHED or CLOSE-WAIT.
int
open_connections_to(uint32_t host, uint16_t port) {
  char remote_address[16];
  std::snprintf(remote_address, sizeof(remote_address), "%08X:", htonl(host));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  int count = 0;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (colon != std::string::npos && remote.rfind(remote_address, 0) == 0 &&
        std::stoul(remote.substr(colon + 1), nullptr, 16) == port && (state == "01" || state == "08"))
      count++;
  }
  return count;
}

// With --bind the announces go out from the bound address as well, and the
// connection to a tracker that closes its end after the answer is closed on
// ours too, not left in CLOSE-WAIT until the next announce.
TEST_F(GetSeedTest, seed_announces_from_the_bound_address_and_closes_the_connection) {
  const loopback::OwnHost own;
  const std::string info_hash = make_torrent(single("one.bin", 100000), announce_url(own.endpoint(0)));
  Opentracker tracker(own.port(0), {vandrel::hash_string_to_hex(vandrel::HashString::from_c_str(info_hash.c_str()))},
                      60, own.address);

  std::vector<std::string> args = seed_args("one.bin");
  args.insert(args.end(), {"--bind", "127.0.0.2"});
  Child seed(args, m_dir / "seed.txt");
  int seeders = 0;
  for (int tries = 0; tries < 100 && (seeders = tracker.seeders(info_hash)) != 1; tries++)
    ::usleep(50000);
  ASSERT_EQ(seeders, 1) << m_dir.read("seed.txt");
  const uint16_t seed_port = listening_port(m_dir / "seed.txt");
  EXPECT_EQ(m_dir.read("seed.txt").rfind("listening on 127.0.0.2:" + std::to_string(seed_port) + ",", 0), 0u)
    << m_dir.read("seed.txt");
  EXPECT_THAT(tracker.peers(info_hash), ::testing::Contains("127.0.0.2:" + std::to_string(seed_port)));

  int open = -1;
  for (int tries = 0; tries < 100 && (open = open_connections_to(own.host, own.port(0))) != 0; tries++)
    ::usleep(50000);
  EXPECT_EQ(open, 0);

  seed.signal(SIGINT);
  EXPECT_EQ(seed.wait(10), 130) << m_dir.read("seed.txt");
}

}  // namespace

// Between two vandrels the encryption modes meet as they should: RC4 when
// both require it, plaintext after one retry when get prefers encryption
// and the seed speaks plaintext only, and no connection at all when get
// requires encryption from that seed.
TEST_F(GetSeedTest, encryption_modes_meet) {
  struct Case {
    const char* seed_mode;
    const char* get_mode;
    const char* shown;  // in get's verbose line; null: get never connects
  } cases[] = {{"require-rc4", "require-rc4", "encrypted"},
               {"plaintext", "prefer", "plaintext"},
               {"prefer", "prefer", "encrypted"},
               {"plaintext", "require", nullptr}};

  make_torrent(single("one.bin", 1 << 20));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seed_mode) + " seed, " + c.get_mode + " get");
    std::vector<std::string> args = seed_args("one.bin");
    args.insert(args.end(), {"--encryption", c.seed_mode});
    const Child seed(args, m_dir / "seed.txt");
    const uint16_t seed_port = listening_port(m_dir / "seed.txt");
    ASSERT_TRUE(accepts_connections(seed_port)) << m_dir.read("seed.txt");

    const std::string out = std::string("out-") + c.seed_mode + "-" + c.get_mode;
    std::vector<std::string> get{"timeout",
                                 "5",
                                 VANDREL_CLI_PATH,
                                 "get",
                                 m_dir / "one.bin.torrent",
                                 "-o",
                                 m_dir / out,
                                 "--port",
                                 "0",
                                 "--peer",
                                 "127.0.0.1:" + std::to_string(seed_port),
                                 "--encryption",
                                 c.get_mode,
                                 "-v"};
    const RunResult result = run_program(get, m_dir / "get.out", m_dir / "get.err", 10);
    if (c.shown == nullptr) {
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(result.err.find(" connected, "), std::string::npos) << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(" connected, " + std::string(c.shown) + ", given\n"), std::string::npos) << result.err;
    EXPECT_TRUE(m_dir.read(out + "/one.bin") == m_data.read("one.bin"));
  }
}
