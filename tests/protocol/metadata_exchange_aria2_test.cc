// A download of ours added from a magnet link fetches the info dictionary
// from Debian's aria2c seeding the torrent on an address of the test's
// own, then the data.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "protocol/handshake_support.h"
#include "support/aria2.h"
#include "support/run_program.h"
#include "vandrel/magnet.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;
using namespace handshake_test;

// The torrent made by mktorrent serves as the reference: the download under test gets only its
// info hash and one peer address, so its info dictionary and then its data have to come from that
// peer.
TEST_F(HandshakeTest, MagnetDownloadCompletesFromAnAria2Seed) {
  ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m_dir / "leech").c_str(), 0755), 0);
  // 900 chunks of 32 KiB: 18000 bytes of piece hashes, two pieces of metadata.
  const std::string data = random_bytes(900 * 32768 - 77, 3);
  m_dir.write("seed/data.bin", data);
  // The -l 15 asks for pieces of 2^15 = 32768 bytes, so the last of the 900 is 77 bytes short, at
  // 32691.
  RunResult made = run_program(
    {"mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "15", "-o", m_dir / "t.torrent", m_dir / "seed/data.bin"},
    m_dir / "mktorrent.out", m_dir / "mktorrent.err");
  ASSERT_EQ(made.status, 0) << made.err;
  std::ifstream input(m_dir / "t.torrent", std::ios::binary);
  Object metainfo;
  input >> metainfo;
  std::ostringstream info;
  // Kept in bencoded form, to be compared as text with the fetched dictionary.
  info << metainfo.get_key("info");

  const loopback::OwnHost own;
  const uint16_t aria2_port = own.port(0);
  Aria2Options options;
  options.address = own.address;
  Aria2 seed(m_dir / "t.torrent", m_dir / "seed", aria2_port, true, m_dir, options);
  // The peer is added only once aria2c listens, as an earlier connection would be refused.
  ASSERT_TRUE(run_until([&] { return is_listening(aria2_port, own.host); }, 1000)) << m_dir.read("aria2c.log");

  MagnetLink link;
  link.info_hash = HashString::from_string(object_sha1(&metainfo.get_key("info")));
  m_download = download_add_magnet(link);
  EXPECT_EQ(m_download.name(), hash_string_to_hex(link.info_hash));
  // An empty message means success, so the wait needs a non-empty start value to tell it from no
  // signal yet.
  std::string result = "none";
  m_download.signal_metadata_done([&](const std::string& message) { result = message; });
  m_download.start();
  add_peer(aria2_port, own.host);
  ASSERT_TRUE(run_until([&] { return result != "none"; }, 1000)) << m_dir.read("aria2c.log");
  EXPECT_EQ(result, "");
  std::ostringstream fetched;
  fetched << m_download.bencode()->get_key("info");
  EXPECT_EQ(fetched.str(), info.str());

  // The leech directory is still empty, apart from the seed's, so no chunk can be found on disk.
  ASSERT_NO_FATAL_FAILURE(check_download(m_dir / "leech"));
  ASSERT_TRUE(complete_download(3000)) << m_dir.read("aria2c.log");
  EXPECT_EQ(m_dir.read("leech/data.bin"), data);
}
