// Two instances of the library exchange a torrent over 127.0.0.1: the seed
// driver, a child process, seeds it, and the download of this process
// fetches it through Download::add_peer.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "protocol/handshake_support.h"
#include "storage/file_stamps.h"
#include "support/seed_driver.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/throttle.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// The same download with the library unlimited and with its global
// download throttle at 200000 bytes a second, so that connections run out
// of quota, wait and are woken again.
class PeerTransferTest : public HandshakeTest, public ::testing::WithParamInterface<uint32_t> {};

}  // namespace

TEST_P(PeerTransferTest, DownloadCompletesFromASeedingLibrary) {
  vandrel::down_throttle_global()->set_max_rate(GetParam());

  // 7 chunks of 64 KiB (4 blocks each), the last one short; the seed's
  // copy in the test directory, the leech's in leech/.
  ASSERT_EQ(::mkdir((m_dir / "leech").c_str(), 0755), 0);
  m_torrent.name = "data";
  m_torrent.piece_length = 65536;
  m_torrent.single_size = 6 * 65536 + 12345;
  Object metainfo = m_torrent.create(m_dir);
  {
    std::ofstream file(m_dir / "t.torrent", std::ios::binary);
    file << metainfo;
  }

  SeedDriver seed(m_dir / "t.torrent", m_dir.path(), m_dir / "seed.out");
  ASSERT_TRUE(run_until([&] { return m_dir.read("seed.out").find("ready") != std::string::npos; }, 1000))
    << m_dir.read("seed.out");
  const uint16_t seed_port = SeedDriver::ready_port(m_dir.read("seed.out"));
  EXPECT_NE(m_dir.read("seed.out").find("complete=7/7"), std::string::npos) << m_dir.read("seed.out");

  start_metainfo(new Object(metainfo), m_dir / "leech");
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 0u);
  bool done = false;
  m_download.signal_download_done([&] { done = true; });
  add_peer(seed_port);

  ASSERT_TRUE(run_until([&] { return done; }, 1000)) << m_dir.read("seed.out");
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 7u);
  EXPECT_EQ(m_dir.read("leech/data"), m_torrent.data);
  EXPECT_GE(vandrel::down_throttle_global()->rate()->total(), m_torrent.data.size());

  // Done, the data is written back and stamped: our own writes are over,
  // and only a change by someone else is reported.
  FileStamps* stamps = main()->file_stamps();
  const ulex::timer interval(FileStamps::recheck_interval);
  cachedTime = cachedTime + interval;
  EXPECT_EQ(stamps->changed(0, 7), "");
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / "leech/data").c_str(), old_times, 0), 0);
  cachedTime = cachedTime + interval;
  EXPECT_EQ(stamps->changed(0, 7), m_dir / "leech/data" + ": the file changed on disk after its data was verified");
}

INSTANTIATE_TEST_SUITE_P(Transfer, PeerTransferTest, ::testing::Values(0u, 200000u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("Unlimited") : std::string("Throttled");
                         });
