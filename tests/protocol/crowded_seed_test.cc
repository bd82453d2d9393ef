// A seed whose sockets or connection slots are all taken makes room for a
// newcomer: stalled handshakes and idle connections go first, and a full
// list refuses with its own reason, keeping "duplicate peer ID" for ids
// that really are.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "protocol/handshake_manager.h"
#include "protocol/handshake_support.h"
#include "vandrel/connection_list.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

class CrowdedSeedTest : public HandshakeTest {
protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_download(true));
  }

  // Passes of the sockets alone with the clock set seconds ahead, so that
  // what has waited that long counts as stalled or idle; no task runs.
  bool run_ahead_until(int seconds, const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
      cachedTime = ulex::timer::current() + ulex::timer::from_seconds(seconds);
      poll_pass();
    }
    return done();
  }

  // A peer from an address of its own, 127.0.0.(10 + n), that sends its
  // handshake with the id and a keep-alive, and so becomes an idle
  // connection.
  std::unique_ptr<RawPeer> handshaken(int n, const std::string& id) {
    std::unique_ptr<RawPeer> peer(new RawPeer(RawPeer::connect_from(INADDR_LOOPBACK + 10 + n, m_port)));
    peer->send(wire_handshake(info_hash(), id) + keep_alive);
    return peer;
  }

  size_t count(const LogEntry& entry) const { return std::count(m_log.begin(), m_log.end(), entry); }

  // A distinct id for each n, all of one client's shape.
  static std::string id(int n) { return "-XX0001-" + std::string(11, 'a') + char('A' + n); }
};

}  // namespace

// With every socket taken by handshakes that send nothing, a newcomer
// closes the oldest stalled one and gets its place.
TEST_F(CrowdedSeedTest, StalledHandshakesGiveWayToANewcomer) {
  connections()->set_max_size(connections()->size() + 3);
  std::vector<std::unique_ptr<RawPeer>> stalled;
  for (int i = 0; i < 3; ++i)
    stalled.emplace_back(new RawPeer(RawPeer::connect_from(INADDR_LOOPBACK, m_port)));
  ASSERT_TRUE(run_until([&] { return handshakes()->size() == 3; }));

  // Still young: the newcomer is turned away.
  std::unique_ptr<RawPeer> early = handshaken(0, id(0));
  ASSERT_TRUE(wait_closed(*early));
  EXPECT_EQ(connection_list()->size(), 0u);

  std::unique_ptr<RawPeer> newcomer = handshaken(1, id(1));
  ASSERT_TRUE(run_ahead_until(HandshakeManager::stall_seconds, [&] { return connection_list()->size() == 1; }));
  EXPECT_EQ(count({dropped, ce_network_timeout, false}), 1u);
  EXPECT_EQ(handshakes()->size(), 2u);
  const size_t closed = std::count_if(stalled.begin(), stalled.end(), [](std::unique_ptr<RawPeer>& peer) {
    peer->pump();
    return peer->closed();
  });
  EXPECT_EQ(closed, 1u);
}

// A full list refuses a new id as not accepting connections, a repeated id
// as a duplicate even while there is room, and takes the newcomer in place
// of the oldest idle connection once connections have idled long enough:
// the first says it is interested, is unchoked and requests nothing.
TEST_F(CrowdedSeedTest, FullListRefusesOrEvictsAnIdleConnection) {
  connection_list()->set_max_size(2);

  std::unique_ptr<RawPeer> first = handshaken(0, id(0));
  first->send(wire_message(2));
  ASSERT_TRUE(run_until([&] { return connection_list()->size() == 1; }));
  std::unique_ptr<RawPeer> again = handshaken(1, id(0));
  ASSERT_TRUE(wait_closed(*again));
  EXPECT_EQ(count({dropped, ce_duplicate_peer_id, true}), 1u);

  std::unique_ptr<RawPeer> second = handshaken(2, id(1));
  ASSERT_TRUE(run_until([&] { return connection_list()->size() == 2; }));

  std::unique_ptr<RawPeer> third = handshaken(3, id(2));
  ASSERT_TRUE(wait_closed(*third));
  EXPECT_EQ(count({dropped, ce_not_accepting_connections, true}), 1u);
  EXPECT_EQ(count({dropped, ce_duplicate_peer_id, true}), 1u);

  std::unique_ptr<RawPeer> fourth = handshaken(4, id(3));
  const auto admitted = [&] { return count({success, ce_none, true}) == 3; };
  ASSERT_TRUE(run_ahead_until(ConnectionList::idle_seconds, admitted)) << ::testing::PrintToString(m_log);
  EXPECT_EQ(connection_list()->size(), 2u);
  EXPECT_EQ(connection_list()->find(id(0).c_str()), connection_list()->end());
  EXPECT_NE(connection_list()->find(id(3).c_str()), connection_list()->end());
  EXPECT_TRUE(wait_closed(*first));
}
