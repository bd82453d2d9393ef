// A peer that sends corrupt data: the chunks it spoiled fail their hash,
// are fetched again from a good peer (the seed driver, a second instance
// of the library), and the download ends with the right bytes; the bad
// peer loses its connection once it is to blame for more than three
// chunks, at once when it sent a whole failed chunk alone, and is not
// taken back. The bad peer is a seed of the test's own on 127.0.0.2, as
// peers are told apart by host.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "protocol/handshake_support.h"
#include "protocol/peer_connection_base.h"
#include "protocol/wire_seed.h"
#include "support/seed_driver.h"
#include "transfer/transfer_list.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

constexpr uint32_t bad_host = INADDR_LOOPBACK + 1;  // 127.0.0.2

// A torrent of 16 chunks of two blocks each (or of the shape given), the
// seed driver seeding it on a port of its own, and a download of it into
// leech/ that the test starts and that does not know the seed driver yet.
// Each hash result of the download is recorded with the bad peer's
// standing at that moment.
class BadPeerTest : public HandshakeTest {
protected:
  explicit BadPeerTest(uint32_t size_chunks = 16, uint32_t piece_length = 32768)
      : m_sizeChunks(size_chunks),
        m_pieceLength(piece_length) {}

  // The bad peer's failed counter and whether it is connected.
  typedef std::pair<uint32_t, bool> Standing;
  typedef std::vector<std::pair<uint32_t, Standing>> Results;  // chunk index, standing

  void SetUp() override {
    HandshakeTest::SetUp();
    ASSERT_EQ(::mkdir((m_dir / "leech").c_str(), 0755), 0);
    m_torrent.name = "data";
    m_torrent.piece_length = m_pieceLength;
    m_torrent.single_size = m_sizeChunks * m_pieceLength;
    m_metainfo = m_torrent.create(m_dir);
    std::ofstream(m_dir / "t.torrent", std::ios::binary) << m_metainfo;

    m_seed.reset(new SeedDriver(m_dir / "t.torrent", m_dir.path(), m_dir / "seed.out"));
    ASSERT_TRUE(run_until([&] { return seed_output().find("ready") != std::string::npos; }, 1000)) << seed_output();
    m_seedPort = SeedDriver::ready_port(seed_output());
  }

  // Starts the download, listening, with data in its file when given
  // (the chunks that match count as complete), else with nothing.
  void start_leech(const std::string& data = "") {
    if (!data.empty())
      m_dir.write("leech/data", data);
    start_metainfo(new Object(m_metainfo), m_dir / "leech");
    m_download.signal_chunk_failed([this](uint32_t index) { m_failed.emplace_back(index, standing()); });
    m_download.signal_chunk_passed([this](uint32_t index) { m_passed.emplace_back(index, standing()); });
    m_download.signal_download_done([this] { m_done = true; });
  }

  std::string seed_output() { return m_dir.read("seed.out"); }

  // A bad peer with the chunks given, connected to the download.
  std::unique_ptr<WireSeed> connect_bad(const std::vector<uint32_t>& chunks, WireSeed::policy_type policy) {
    return std::unique_ptr<WireSeed>(new WireSeed(bad_host, m_port, info_hash(), chunk_bits(m_sizeChunks, chunks),
                                                  m_torrent.data, m_pieceLength, std::move(policy)));
  }

  // A bad peer with only chunk index that answers the first request with
  // wrong bytes and no other request; returned once that block is in.
  std::unique_ptr<WireSeed> spoil_one_block(uint32_t index) {
    std::unique_ptr<WireSeed> bad = connect_bad({index}, [first = true](const Piece&) mutable {
      bool answer = first;
      first = false;
      return answer ? WireSeed::answer_corrupt : WireSeed::answer_none;
    });
    EXPECT_TRUE(run_with(bad.get(), [&] { return finished_blocks(index) == 1; })) << "chunk " << index;
    EXPECT_EQ(bad->answered().size(), 1u);
    return bad;
  }

  // The bad peer chokes the download, which then gives up its requests to
  // it; true once the download saw the choke.
  bool choke(WireSeed* bad) {
    bad->choke();
    return run_with(bad, [&] { return bad_connected() && bad_record()->connection()->is_down_choked(); });
  }

  // Passes with the bad peer served, until done() holds.
  bool run_with(WireSeed* bad, const std::function<bool()>& done, int passes = 300) {
    return run_until(
      [&] {
        bad->pump();
        return done();
      },
      passes);
  }

  PeerInfo* bad_record() { return record(bad_host); }
  bool bad_connected() { return bad_record() != nullptr && bad_record()->is_connected(); }
  Standing standing() { return {bad_record() != nullptr ? bad_record()->failed_counter() : 0, bad_connected()}; }

  // Blocks of the chunk finished while it is in transfer.
  uint32_t finished_blocks(uint32_t index) {
    TransferList* transfers = main()->delegator()->transfer_list();
    TransferList::iterator itr = transfers->find(index);
    return itr != transfers->end() ? (*itr)->finished() : 0;
  }

  // The seed driver joins and the download completes with the right bytes.
  void complete_from_seed(WireSeed* bad) {
    add_peer(m_seedPort);
    ASSERT_TRUE(run_with(
      bad, [&] { return m_done; }, 2000))
      << seed_output();
    EXPECT_EQ(m_download.file_list()->completed_chunks(), m_sizeChunks);
    EXPECT_EQ(m_dir.read("leech/data"), m_torrent.data);
  }

  // The bad peer is refused both ways: its handshake is dropped for its
  // failed chunks, and no connection to it is tried, even once its last
  // handshake is long past.
  void expect_refused() {
    std::unique_ptr<WireSeed> again = connect_bad({}, [](const Piece&) { return WireSeed::answer_right; });
    ASSERT_TRUE(run_with(again.get(), [&] { return again->closed(); }));
    ASSERT_FALSE(m_log.empty());
    EXPECT_EQ(m_log.back(), (LogEntry{dropped, ce_too_many_failed_chunks, true}));

    bad_record()->set_last_handshake(0);
    const uint32_t handshaking = handshakes()->size();
    add_peer(6881, bad_host);
    EXPECT_EQ(handshakes()->size(), handshaking);
    EXPECT_FALSE(bad_connected());
  }

  const uint32_t m_sizeChunks;
  const uint32_t m_pieceLength;
  Object m_metainfo;
  uint16_t m_seedPort = 0;
  std::unique_ptr<SeedDriver> m_seed;
  Results m_failed;
  Results m_passed;
  bool m_done = false;
};

// Each of four chunks gets its first block, wrong, from a session of the
// bad peer that has only that chunk and answers only the first request;
// the last session then chokes the download and stays. The seed driver
// brings the rest: each spoiled chunk fails, fails again when hashed once
// more from the versions seen, is fetched whole from the seed and passes,
// and then counts against the bad peer, whose connection goes with the
// fourth.
TEST_F(BadPeerTest, CorruptBlocksAreFetchedAgainAndTheirPeerDroppedAfterTheFourthChunk) {
  start_leech();
  const std::vector<uint32_t> spoiled = {1, 5, 9, 13};
  std::unique_ptr<WireSeed> bad;

  for (uint32_t index : spoiled) {
    if (bad != nullptr) {
      bad.reset();
      ASSERT_TRUE(run_until([&] { return !bad_connected(); })) << "session before chunk " << index;
    }
    bad = spoil_one_block(index);
  }
  EXPECT_TRUE(m_failed.empty()) << "no spoiled chunk is complete yet";
  ASSERT_TRUE(choke(bad.get()));

  ASSERT_NO_FATAL_FAILURE(complete_from_seed(bad.get()));

  // Each spoiled chunk failed twice and no other chunk failed; as the
  // spoiled chunks passed, the bad peer's count went up one by one and
  // the fourth took its connection.
  std::vector<uint32_t> failed;
  for (const auto& result : m_failed)
    failed.push_back(result.first);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<uint32_t>{1, 1, 5, 5, 9, 9, 13, 13}));
  std::vector<Standing> strikes;
  for (const auto& result : m_passed)
    if (std::find(spoiled.begin(), spoiled.end(), result.first) != spoiled.end())
      strikes.push_back(result.second);
  EXPECT_EQ(strikes, (std::vector<Standing>{{1, true}, {2, true}, {3, true}, {4, false}}));
  EXPECT_EQ(bad->answered().size(), 1u) << "nothing more is asked of a peer that chokes";
  EXPECT_TRUE(run_with(bad.get(), [&] { return bad->closed(); }));

  expect_refused();
}

// A bad peer with every chunk that answers every request wrongly is the
// only source of the first chunk that fails, and is banned by that
// failure; the seed driver then brings the download to the right bytes.
TEST_F(BadPeerTest, APeerThatSentAWholeCorruptChunkIsBannedByItsFirstFailure) {
  start_leech();
  std::vector<uint32_t> all(m_sizeChunks);
  for (uint32_t i = 0; i != m_sizeChunks; ++i)
    all[i] = i;
  std::unique_ptr<WireSeed> bad = connect_bad(all, [](const Piece&) { return WireSeed::answer_corrupt; });

  ASSERT_TRUE(run_with(bad.get(), [&] { return bad->closed(); }));
  ASSERT_FALSE(m_failed.empty());
  EXPECT_GE(m_failed[0].second.first, PeerInfo::banned_failed_counter);
  EXPECT_FALSE(m_failed[0].second.second) << "gone by the first failure";
  EXPECT_GE(bad->answered().size(), 2u) << "a whole chunk";

  ASSERT_NO_FATAL_FAILURE(complete_from_seed(bad.get()));
  expect_refused();
}

// Two chunks of 1 MiB: with the hash read-ahead at its least, 1 MiB, the
// hash queue takes one such chunk per run.
class BadPeerBigChunkTest : public BadPeerTest {
protected:
  BadPeerBigChunkTest() : BadPeerTest(2, 1 << 20) {}
};

// The spoiled chunk is all that is missing, and the seed driver brings
// every block of it but the bad one. The chunk fails, and fails again
// when hashed a second time, which comes in a later run of the hash queue:
// by then the seed has looked for more to fetch and found nothing. The
// failure frees the blocks, and the idle seed is asked for them at once,
// not at its next keep-alive minutes later.
TEST_F(BadPeerBigChunkTest, AFailedChunkIsFetchedAgainFromAPeerWithNothingLeftToDo) {
  const uint32_t spoiled = 1;
  set_hash_read_ahead(m_pieceLength);
  std::string data = m_torrent.data;
  data.replace(spoiled * m_pieceLength, m_pieceLength, m_pieceLength, '\0');
  start_leech(data);
  ASSERT_EQ(m_download.file_list()->completed_chunks(), m_sizeChunks - 1);

  std::unique_ptr<WireSeed> bad = spoil_one_block(spoiled);
  ASSERT_TRUE(choke(bad.get()));

  ASSERT_NO_FATAL_FAILURE(complete_from_seed(bad.get()));
  EXPECT_EQ(m_failed, (Results{{spoiled, {0, true}}, {spoiled, {0, true}}}));
  EXPECT_EQ(m_passed, (Results{{spoiled, {1, true}}}));
}

}  // namespace
