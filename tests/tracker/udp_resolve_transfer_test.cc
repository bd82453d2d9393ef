// A UDP tracker whose host name takes 10 seconds to resolve: the resolver
// answers later than it returns, and the download meanwhile takes all its
// data from a peer of the test.

#include <chrono>
#include <gtest/gtest.h>
#include <list>
#include <netdb.h>
#include <string>

#include "protocol/handshake_support.h"
#include "protocol/wire_seed.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/file_list.h"

using namespace vandrel;
using namespace handshake_test;

TEST_F(HandshakeTest, SlowTrackerNameDelaysNoTransfer) {
  std::list<ConnectionManager::slot_resolver_result_type> pending;
  connections()->set_resolver([&](const char*, int, int, ConnectionManager::slot_resolver_result_type slot) {
    pending.push_back(slot);
    return &pending.back();
  });
  const auto answer_due = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  m_torrent.name = "data";
  m_torrent.piece_length = 16384;
  m_torrent.single_size = 64 * 16384;
  Object* metainfo = new Object(m_torrent.create(m_dir));
  metainfo->insert_key("announce", std::string("udp://slow.tracker.test:6969/announce"));
  m_dir.write("data", std::string(m_torrent.single_size, '\0'));
  start_metainfo(metainfo, m_dir.path());
  ASSERT_EQ(pending.size(), 1u) << "the start announce is resolving";

  std::vector<uint32_t> all;
  for (uint32_t i = 0; i != 64; ++i)
    all.push_back(i);
  WireSeed seed(INADDR_LOOPBACK + 2, m_port, info_hash(), chunk_bits(64, all), m_torrent.data, m_torrent.piece_length,
                [](const Piece&) { return WireSeed::answer_right; });
  ASSERT_TRUE(run_until(
    [&] {
      seed.pump();
      return m_download.file_list()->completed_chunks() == 64 || std::chrono::steady_clock::now() >= answer_due;
    },
    2000));

  EXPECT_LT(std::chrono::steady_clock::now(), answer_due) << "done while the name was still resolving";
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 64u);
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);

  // The late answer finds the request still waiting for it.
  ASSERT_FALSE(pending.front().empty());
  pending.front()(nullptr, EAI_AGAIN);
}
