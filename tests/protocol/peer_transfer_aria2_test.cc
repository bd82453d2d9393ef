// A download of ours fetches a torrent from Debian's aria2c seeding it on
// 127.0.0.1 (a torrent made by mktorrent).

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "protocol/handshake_support.h"
#include "support/aria2.h"
#include "support/run_program.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// Generates data, has mktorrent describe it, lets aria2c seed it from one directory and downloads
// it into another, then compares the two copies. Each step feeds the next: the data must exist
// before mktorrent runs, and the torrent before aria2c starts. Both waits go through run_until,
// and a failed one prints aria2c's log.
constexpr uint32_t data_size = 300000;  // 10 chunks of 32 KiB, the last short

}  // namespace

TEST_F(HandshakeTest, DownloadCompletesFromAnAria2Seed) {
  ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m_dir / "leech").c_str(), 0755), 0);
  std::string data(data_size, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char((i * 7919) >> 3);
  m_dir.write("seed/data.bin", data);
  // "-l 15" sets pieces of 2^15 = 32768 bytes: nine full ones cover 294912 bytes and the tenth
  // holds the remaining 5088, hence the 10 chunks expected below.
  RunResult made = run_program(
    {"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "15", "-o", m_dir / "t.torrent", m_dir / "seed/data.bin"},
    m_dir / "mktorrent.out", m_dir / "mktorrent.err");
  ASSERT_EQ(made.status, 0) << made.err;

  const loopback::OwnHost own;
  const uint16_t aria2_port = own.port(0);
  Aria2Options options;
  options.address = own.address;
  Aria2 seed(m_dir / "t.torrent", m_dir / "seed", aria2_port, true, m_dir, options);
  // The port must be listening before add_peer, or the connection could be refused.
  ASSERT_TRUE(run_until([&] { return is_listening(aria2_port, own.host); }, 1000)) << m_dir.read("aria2c.log");

  std::ifstream input(m_dir / "t.torrent", std::ios::binary);
  Object* metainfo = new Object;
  input >> *metainfo;
  start_metainfo(metainfo, m_dir / "leech");
  bool done = false;
  // Connected before the peer is added, so that completion cannot be missed.
  m_download.signal_download_done([&] { done = true; });
  add_peer(aria2_port, own.host);

  ASSERT_TRUE(run_until([&] { return done; }, 2000)) << m_dir.read("aria2c.log");
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 10u);
  EXPECT_EQ(m_dir.read("leech/data.bin"), data);
}
