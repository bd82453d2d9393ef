// A swarm on 127.0.0.x: the library seeds a torrent in this process in
// initial seeding mode, and three "vandrel get" programs download it from
// it and from each other. The seed leaves when initial seeding ends; the
// leeches finish with the torrent's bytes, and the seed uploaded little
// more than the torrent once.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "protocol/handshake_support.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "vandrel/download.h"
#include "vandrel/object_stream.h"
#include "vandrel/rate.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

constexpr int leeches = 3;

class InitialSeedSwarmTest : public HandshakeTest {
protected:
  void TearDown() override {
    // Whatever is still running is stopped by its pid.
    for (pid_t pid : m_pids) {
      if (pid <= 0)
        continue;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    HandshakeTest::TearDown();
  }

  std::vector<pid_t> m_pids;
};

}  // namespace

TEST_F(InitialSeedSwarmTest, LeechesCompleteWhileTheSeedUploadsLittleMoreThanOnce) {
  m_torrent.name = "data";
  m_torrent.piece_length = 16384;
  m_torrent.single_size = 4 * 1024 * 1024;
  Object metainfo = m_torrent.create(m_dir);
  metainfo.insert_key("announce", std::string("http://127.0.0.1:1/announce"));
  TempDir work;
  std::ostringstream bytes;
  bytes << metainfo;
  work.write("data.torrent", bytes.str());

  ASSERT_NO_FATAL_FAILURE(check_metainfo(new Object(metainfo), m_dir.path()));
  m_download.set_connection_type(Download::CONNECTION_INITIAL_SEED);
  m_download.start();
  listen();

  // Each leech has an address of its own, as a peer is known by its host,
  // and knows the seed and the leeches started before it.
  std::vector<std::string> peers{"127.0.0.1:" + std::to_string(m_port)};
  for (int i = 0; i != leeches; ++i) {
    const loopback::OwnHost own;
    const std::string host = own.address;
    const std::string port = std::to_string(own.port(0));
    std::vector<std::string> args{
      "timeout", "60", VANDREL_CLI_PATH, "get", work / "data.torrent", "-o", work / ("leech" + std::to_string(i)),
      "--bind",  host, "--port",         port,  "--seed-time",         "60"};
    for (const std::string& peer : peers)
      args.insert(args.end(), {"--peer", peer});
    const std::string log = work / ("leech" + std::to_string(i) + ".txt");
    m_pids.push_back(spawn_program(args, log, log, true));
    peers.push_back(host + ":" + port);
  }

  // At most 40 seconds of passes of 10 ms, until every leech says it is
  // complete (it then seeds on, for the others, until it is stopped).
  auto complete = [&](int i) {
    return work.read("leech" + std::to_string(i) + ".txt").find("100.0%") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (int pass = 0; pass < 4000 && std::chrono::steady_clock::now() < deadline; ++pass) {
    int done = 0;
    if (pass % 20 == 0)
      for (int i = 0; i != leeches; ++i)
        done += complete(i);
    if (done == leeches)
      break;
    // Once initial seeding ended, every chunk is with two peers at least:
    // the seed leaves and the leeches finish among themselves.
    if (main()->initial_seeding() == nullptr && m_download.is_active())
      m_download.stop();
    run_pass();
  }

  const uint64_t uploaded = m_download.up_rate()->total();
  const double ratio = double(uploaded) / double(m_torrent.single_size);
  std::printf("initial seed uploaded %llu bytes for a torrent of %zu: %.3f times its size\n",
              static_cast<unsigned long long>(uploaded), m_torrent.single_size, ratio);
  RecordProperty("upload_ratio", std::to_string(ratio));

  for (int i = 0; i != leeches; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(complete(i)) << work.read("leech" + std::to_string(i) + ".txt");
    EXPECT_TRUE(work.read("leech" + std::to_string(i) + "/data") == m_torrent.data);
  }
  EXPECT_LE(ratio, 1.5);
}
