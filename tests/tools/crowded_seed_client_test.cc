// "vandrel seed" under a crowd of peers that take its sockets and give
// nothing: a thousand that stall in the handshake, then five hundred that
// finish it and say they are interested but request nothing, then five
// hundred that finish it and idle, each with an id of its own. A
// "vandrel get" that comes after them still downloads the torrent.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol/handshake_support.h"
#include "support/child.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/torrent.h"
#include "vandrel/connection_list.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

constexpr int stalled_peers = 1000;
constexpr int interested_peers = 500;
constexpr int idle_peers = 500;
constexpr int crowd = stalled_peers + interested_peers + idle_peers;
uint32_t
network() {
  return loopback::own_network();
}

// The port every socket of the test binds, each on an address of its own:
// below the range the system hands out, so that the crowd takes no port
// another program may be given.
uint16_t
port() {
  return loopback::own_ports;
}

using loopback::dotted;

// A socket from 127.N.(1 + n / 250).(1 + n % 250) to the seed at
// 127.N.0.1; -1 when the connect fails.
int
connect_peer(int n) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = {}, remote = {};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(network() | (1 + n / 250) << 8 | (1 + n % 250));
  local.sin_port = remote.sin_port = htons(port());
  remote.sin_addr.s_addr = htonl(network() | 1);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once a connection from the peer n reaches the seed, within seconds.
bool
seed_listens(int n, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int fd; std::chrono::steady_clock::now() < deadline; ::usleep(20000))
    if ((fd = connect_peer(n)) >= 0) {
      ::close(fd);
      return true;
    }
  return false;
}

struct Sockets {
  ~Sockets() {
    for (int fd : fds)
      ::close(fd);
  }
  std::vector<int> fds;
};

}  // namespace

TEST(CrowdedSeedClientTest, a_leech_gets_its_data_past_stalled_and_idle_peers) {
  rlimit limit = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 3 * crowd)
    GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;

  TempDir dir, data;
  TestTorrent files;
  files.name = "crowd.bin";
  files.single_size = 4 << 20;
  files.piece_length = 1 << 18;
  vandrel::Object metainfo = files.create(data);
  metainfo.insert_key("announce", std::string("http://127.0.0.1:1/announce"));
  std::ostringstream bytes;
  bytes << metainfo;
  dir.write("crowd.torrent", bytes.str());
  const std::string info_hash = vandrel::object_sha1(&metainfo.get_key("info"));

  const std::string seed_address = dotted(network() | 1);
  Child seed({VANDREL_CLI_PATH, "seed", dir / "crowd.torrent", data.path(), "--bind", seed_address, "--port",
              std::to_string(port())},
             dir / "seed.txt", 120);
  ASSERT_TRUE(seed_listens(crowd, 20)) << dir.read("seed.txt");

  Sockets peers;
  for (int n = 0; n < crowd; ++n) {
    const int fd = connect_peer(n);
    ASSERT_GE(fd, 0) << "peer " << n;
    peers.fds.push_back(fd);
    if (n < stalled_peers)
      continue;
    const std::string id = "-XX0001-" + std::to_string(100000000000 + n);
    const std::string hello =
      handshake_test::wire_handshake(info_hash, id) +
      (n < stalled_peers + interested_peers ? handshake_test::wire_message(2) : handshake_test::keep_alive);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  }
  // Long enough for the handshaken peers, interested or not, to count as
  // idle.
  std::this_thread::sleep_for(std::chrono::seconds(vandrel::ConnectionList::idle_seconds + 2));

  const RunResult get =
    run_program({VANDREL_CLI_PATH, "get", "--peer", seed_address + ":" + std::to_string(port()), dir / "crowd.torrent",
                 "-o", dir / "out", "--bind", dotted(network() | 250 << 8 | 1), "--port", std::to_string(port())},
                dir / "get.out", dir / "get.err", 60);
  EXPECT_EQ(get.status, 0) << get.err << "\nseed:\n" << dir.read("seed.txt");
  std::ifstream out(dir / "out/crowd.bin", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()) == files.data);
}
