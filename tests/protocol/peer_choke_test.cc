// A seed's upload slots over real connections: raw peers on loopback
// addresses declare their interest, and the seed unchokes no more of them
// than its upload maximum, rotating one slot on the library's tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth/resource_manager.h"
#include "protocol/handshake_support.h"
#include "protocol/wire_seed.h"
#include "transfer/piece.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// A raw peer with the choke state the seed last told it and the chunks it
// was sent.
struct ChokedPeer {
  std::unique_ptr<RawPeer> raw;
  size_t at = 68;  // past the handshake
  bool unchoked = false;
  std::map<uint32_t, std::string> chunks;  // index -> bytes, one block each

  void read() {
    raw->pump();
    if (raw->received().size() < at)
      return;
    for (const std::string& m : take_wire_messages(raw->received(), &at))
      if (m.size() == 1 && (m[0] == 0 || m[0] == 1))
        unchoked = m[0] == 1;
      else if (m.size() > 9 && m[0] == 7 && wire_be32_at(m, 5) == 0)
        chunks[wire_be32_at(m, 1)] = m.substr(9);
  }
};

class PeerChokeTest : public HandshakeTest {
protected:
  // n raw peers from 127.0.0.(1 + first) on, each with no chunk and
  // interested.
  std::vector<ChokedPeer> connect_interested(uint32_t n, uint32_t first) {
    std::vector<ChokedPeer> peers(n);
    for (uint32_t i = 0; i != n; ++i) {
      peers[i].raw.reset(new RawPeer(RawPeer::connect_from(INADDR_LOOPBACK + first + i, m_port)));
      peers[i].raw->send(wire_handshake(info_hash(), peer_id.substr(0, 19) + char('a' + first + i)) +
                         wire_bitfield(std::string(1, '\0')) + wire_message(2));
    }
    return peers;
  }

  // Reads every peer; fails the test when more than max were unchoked at
  // once.
  uint32_t read_all(std::vector<ChokedPeer>& peers, uint32_t max) {
    uint32_t count = 0;
    for (ChokedPeer& p : peers) {
      p.read();
      count += p.unchoked;
    }
    EXPECT_LE(count, max);
    return count;
  }
};

TEST_F(PeerChokeTest, SeedUnchokesAtMostItsUploadMaximum) {
  constexpr uint32_t leeches = 7;
  constexpr uint32_t uploads = 4;
  start_download(true);
  m_download.set_uploads_max(uploads);

  std::vector<ChokedPeer> peers = connect_interested(leeches, 1);

  ASSERT_TRUE(run_until([&] { return read_all(peers, uploads) == uploads && connection_list()->size() == leeches; }));
  settle();
  EXPECT_EQ(read_all(peers, uploads), uploads);
  EXPECT_EQ(m_download.peers_currently_unchoked(), uploads);
  EXPECT_EQ(m_download.peers_currently_interested(), leeches);
  EXPECT_EQ(currently_unchoked(), uploads);

  // The tick's cycle gives one waiting peer the slot of another.
  std::vector<bool> before;
  for (ChokedPeer& p : peers)
    before.push_back(p.unchoked);
  manager->resource_manager()->receive_tick();
  ASSERT_TRUE(run_until([&] {
    read_all(peers, uploads);
    uint32_t changed = 0;
    for (uint32_t i = 0; i != leeches; ++i)
      changed += peers[i].unchoked != before[i];
    return changed == 2;
  }));
  settle();
  EXPECT_EQ(read_all(peers, uploads), uploads);
  EXPECT_EQ(currently_unchoked(), uploads);

  // A peer that loses interest gives its slot up; the next tick hands it on.
  for (ChokedPeer& p : peers)
    if (p.unchoked) {
      p.raw->send(wire_message(3));
      break;
    }
  ASSERT_TRUE(run_until([&] { return read_all(peers, uploads) == uploads - 1; }));
  EXPECT_EQ(currently_unchoked(), uploads - 1);
  manager->resource_manager()->receive_tick();
  ASSERT_TRUE(run_until([&] { return read_all(peers, uploads) == uploads; }));
  EXPECT_EQ(m_download.peers_currently_interested(), leeches - 1);
}

}  // namespace

// A peer that says it is interested but requests nothing gives its slot,
// once it has held it for a while, to a newcomer that wants one; with the
// clock ahead so that the slot has been idle long enough.
TEST_F(PeerChokeTest, AnIdleSlotGoesToAPeerThatWaits) {
  start_download(true);
  m_download.set_uploads_max(1);

  std::vector<ChokedPeer> idle = connect_interested(1, 1);
  ASSERT_TRUE(run_until([&] { return read_all(idle, 1) == 1; }));

  std::vector<ChokedPeer> newcomer = connect_interested(1, 2);
  ASSERT_TRUE(run_until([&] {
    cachedTime = ulex::timer::current() + ulex::timer::from_seconds(11);
    poll_pass();
    newcomer[0].read();
    idle[0].read();
    return newcomer[0].unchoked && !idle[0].unchoked;
  }));
  EXPECT_EQ(currently_unchoked(), 1u);
}

// Ten leeches that each take one block per tick while unchoked: the seed's
// four slots rotate on the ticks until every leech has every chunk.
TEST_F(PeerChokeTest, SlotsRotateUntilEveryLeechCompletes) {
  constexpr uint32_t leeches = 10;
  constexpr uint32_t uploads = 4;
  start_download(true);
  m_download.set_uploads_max(uploads);

  std::vector<ChokedPeer> peers = connect_interested(leeches, 1);
  ASSERT_TRUE(run_until([&] { return read_all(peers, uploads) == uploads && connection_list()->size() == leeches; }));

  auto complete = [&](const ChokedPeer& p) { return p.chunks.size() == chunks; };
  std::vector<uint32_t> ticks_unchoked(leeches, 0);
  uint32_t ticks = 0;

  for (; ticks != 200 && !std::all_of(peers.begin(), peers.end(), complete); ++ticks) {
    settle(5);
    const uint32_t unchoked = read_all(peers, uploads);
    const uint32_t waiting =
      uint32_t(std::count_if(peers.begin(), peers.end(), [&](const ChokedPeer& p) { return !complete(p); }));
    EXPECT_EQ(unchoked, std::min(uploads, waiting)) << "tick " << ticks;

    // Every unchoked leech asks for its next chunk and waits for it; one
    // that is done says so and gives its slot up.
    std::vector<std::pair<ChokedPeer*, size_t>> asking;  // leech, chunks it had
    for (uint32_t i = 0; i != leeches; ++i) {
      ChokedPeer& p = peers[i];
      if (!p.unchoked || complete(p))
        continue;
      ticks_unchoked[i]++;
      const uint32_t index = uint32_t(p.chunks.size());
      const uint64_t left = m_torrent.single_size - uint64_t(index) * m_torrent.piece_length;
      const uint32_t length = uint32_t(std::min<uint64_t>(m_torrent.piece_length, left));
      p.raw->send(wire_message(6, be32(index) + be32(0) + be32(length)));
      asking.emplace_back(&p, p.chunks.size());
    }
    ASSERT_TRUE(run_until([&] {
      read_all(peers, uploads);
      return std::all_of(asking.begin(), asking.end(),
                         [](const std::pair<ChokedPeer*, size_t>& a) { return a.first->chunks.size() > a.second; });
    }))
      << "tick " << ticks;
    for (const auto& a : asking)
      if (complete(*a.first))
        a.first->raw->send(wire_message(3));
    ASSERT_TRUE(run_until([&] {
      return m_download.peers_currently_interested() ==
             uint32_t(std::count_if(peers.begin(), peers.end(), [&](const ChokedPeer& p) { return !complete(p); }));
    }));

    manager->resource_manager()->receive_tick();
  }

  ASSERT_TRUE(std::all_of(peers.begin(), peers.end(), complete)) << "after " << ticks << " ticks";
  for (uint32_t i = 0; i != leeches; ++i) {
    std::string bytes;
    for (const auto& chunk : peers[i].chunks)
      bytes += chunk.second;
    EXPECT_EQ(bytes, m_torrent.data) << "leech " << i;
    // A leech completes after as many ticks with a slot as it has chunks.
    EXPECT_EQ(ticks_unchoked[i], chunks) << "leech " << i;
  }
  settle();
  EXPECT_EQ(currently_unchoked(), 0u);
}

// With two upload slots and three interested peers, the one that sends us
// data keeps its slot on every tick while the other two take turns.
TEST_F(PeerChokeTest, PeerThatUploadsToUsKeepsItsSlot) {
  start_download(false);  // m_torrent.data keeps the bytes the file lacks
  m_download.set_uploads_max(2);

  // The uploader has half the torrent, sends it when asked, and wants the
  // rest.
  WireSeed uploader(INADDR_LOOPBACK + 1, m_port, info_hash(), chunk_bits(chunks, {0, 1, 2}), m_torrent.data,
                    m_torrent.piece_length, [](const vandrel::Piece&) { return WireSeed::answer_right; });
  uploader.send(wire_message(2));
  ASSERT_TRUE(run_until([&] {
    uploader.pump();
    return m_download.bytes_done() == 3 * m_torrent.piece_length;
  }));
  ASSERT_EQ(m_download.peers_currently_unchoked(), 1u);

  std::vector<ChokedPeer> others = connect_interested(2, 2);
  ASSERT_TRUE(run_until([&] {
    uploader.pump();
    read_all(others, 1);
    return m_download.peers_currently_interested() == 3 && connection_list()->size() == 3;
  }));
  settle();
  read_all(others, 1);
  const bool first_unchoked = others[0].unchoked;

  for (int tick = 0; tick != 4; ++tick) {
    manager->resource_manager()->receive_tick();
    settle();
    uploader.pump();
    read_all(others, 1);
    EXPECT_EQ(m_download.peers_currently_unchoked(), 2u) << "tick " << tick;
    // The slot the others share moves between them on every tick.
    EXPECT_EQ(others[0].unchoked, tick % 2 == 0 ? !first_unchoked : first_unchoked) << "tick " << tick;
    EXPECT_NE(others[0].unchoked, others[1].unchoked) << "tick " << tick;
  }
}
