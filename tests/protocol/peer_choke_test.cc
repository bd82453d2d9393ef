// A seed's upload slots over real connections: raw peers on loopback
// addresses declare their interest, and the seed unchokes no more of them
// than its upload maximum, rotating one slot on the library's tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth/resource_manager.h"
#include "protocol/handshake_support.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// A raw peer with the choke state the seed last told it.
struct ChokedPeer {
  std::unique_ptr<RawPeer> raw;
  size_t at = 68;  // past the handshake
  bool unchoked = false;

  void read() {
    raw->pump();
    if (raw->received().size() < at)
      return;
    for (const std::string& m : take_wire_messages(raw->received(), &at))
      if (m.size() == 1 && (m[0] == 0 || m[0] == 1))
        unchoked = m[0] == 1;
  }
};

class PeerChokeTest : public HandshakeTest {
protected:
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

  std::vector<ChokedPeer> peers(leeches);
  for (uint32_t i = 0; i != leeches; ++i) {
    peers[i].raw.reset(new RawPeer(RawPeer::connect_from(INADDR_LOOPBACK + 1 + i, m_port)));
    peers[i].raw->send(wire_handshake(info_hash(), peer_id.substr(0, 19) + char('a' + i)) +
                       wire_bitfield(std::string(1, '\0')) + wire_message(2));
  }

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
