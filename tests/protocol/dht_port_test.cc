// The DHT port message on real loopback connections: a peer whose
// handshake says it runs a DHT node learns our DHT port after our
// bitfield, and a peer's port message makes our DHT ping its node.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/socket.h>

#include "core/manager.h"
#include "dht/dht_router.h"
#include "protocol/handshake_support.h"
#include "vandrel/dht_manager.h"
#include "vandrel/object.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// The length is given because the literal starts with a zero byte and would otherwise make an
// empty string. The lowest bit of the last byte announces a DHT node.
const std::string dht_reserved("\0\0\0\0\0\0\0\x01", 8);

class DhtPortTest : public HandshakeTest {
protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    dht()->initialize(Object::create_map());
    // On a port the system chooses: the one the socket is bound to.
    dht()->start(0);
    m_dhtPort = loopback::local_address(dht()->router()->server()->get_fd().get_fd()).port();
    start_download(false);
  }

  void TearDown() override {
    dht()->stop();
    HandshakeTest::TearDown();
  }

  static DhtManager* dht() { return manager->dht_manager(); }

  // A peer from 127.0.0.n with these reserved bytes; its handshake and our
  // answer up to the first messages after it.
  std::unique_ptr<RawPeer> connect(uint32_t n, const std::string& reserved) {
    std::unique_ptr<RawPeer> peer(new RawPeer(RawPeer::connect_from(0x7f000000 + n, m_port)));
    // The id ends in the digit n, so peers differ as long as n stays within 0 to 9.
    peer->send(wire_handshake(info_hash(), peer_id.substr(0, 19) + char('0' + n), reserved) +
               wire_bitfield(std::string(1, '\0')));
    // A handshake is 68 bytes (1 + 19 + 8 + 20 + 20), and 4 more are the length prefix of the
    // message after it; the later pump picks up the rest.
    receive(*peer, 68 + 4);
    settle();
    peer->pump();
    return peer;
  }

  uint16_t m_dhtPort = 0;
};

}  // namespace

TEST_F(DhtPortTest, PeersRunningADhtNodeLearnOurPort) {
  const std::string port_message = wire_message(9, std::string{char(m_dhtPort >> 8), char(m_dhtPort & 0xff)});

  std::unique_ptr<RawPeer> with = connect(2, dht_reserved);
  ASSERT_GE(with->received().size(), 68u);
  // The reserved bytes are 20 to 27, so this is their last.
  EXPECT_EQ(with->received()[27] & 0x01, 0x01) << "our handshake says we run a DHT node";
  size_t at = 68;
  const std::vector<std::string> messages = take_wire_messages(with->received(), &at);
  // Messages are taken without their 4-byte length prefix, so the expected one loses it too.
  EXPECT_NE(std::find(messages.begin(), messages.end(), port_message.substr(4)), messages.end());
  EXPECT_EQ(dht()->port_messages_sent(), 1u);

  std::unique_ptr<RawPeer> without = connect(3, std::string(8, '\0'));
  at = 68;
  for (const std::string& m : take_wire_messages(without->received(), &at))
    EXPECT_TRUE(m.empty() || m[0] != 9) << "a port message to a peer without a DHT node";
  EXPECT_EQ(dht()->port_messages_sent(), 1u);
}

TEST_F(DhtPortTest, APeersPortMessageGetsItsNodePinged) {
  const int node = ::socket(AF_INET, SOCK_DGRAM, 0);
  const ulex::socket_address any_port = ulex::socket_address::make_inet(0x7f000002, 0);
  ASSERT_EQ(::bind(node, any_port.c_sockaddr(), any_port.length()), 0);
  const ulex::socket_address node_address = loopback::local_address(node);

  std::unique_ptr<RawPeer> peer = connect(2, dht_reserved);
  peer->send(wire_message(9, std::string{char(node_address.port() >> 8), char(node_address.port() & 0xff)}));

  std::string query;
  run_until([&] {
    char buffer[1500];
    const ssize_t n = ::recv(node, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0)
      query.assign(buffer, size_t(n));
    return !query.empty();
  });
  ::close(node);
  EXPECT_NE(query.find("1:q4:ping"), std::string::npos) << "no ping reached the peer's DHT node: " << query;
}
