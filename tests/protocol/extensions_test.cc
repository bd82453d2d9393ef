// A connection's extension state over a started download: what our
// handshake says, what the peer's handshake and ut_pex messages change, and
// the messages that end the connection.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "download/download_info.h"
#include "net/socket_address_compact.h"
#include "protocol/extensions.h"
#include "protocol/handshake_support.h"
#include "support/error_text.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

class ExtensionsTest : public HandshakeTest {
protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    start_download(false);
    const ulex::socket_address address = ulex::socket_address::make_inet(0x0a000001, 6881);
    m_peer = m_download.peer_list()->insert_address(address.c_sockaddr(), 0);
    m_ext.set_connection(m_peer, main());
  }

  void TearDown() override {
    m_ext.cleanup();
    HandshakeTest::TearDown();
  }

  // Reads payload as an extension message of type.
  void receive(int type, const std::string& payload) {
    m_ext.read_start(type, uint32_t(payload.size()), false);
    std::memcpy(m_ext.read_position(), payload.data(), payload.size());
    m_ext.read_move(uint32_t(payload.size()));
    m_ext.read_done();
  }

  PeerInfo* m_peer = nullptr;
  ProtocolExtension m_ext;
};

}  // namespace

TEST_F(ExtensionsTest, OurHandshakeSaysWhatIsOn) {
  connections()->set_encryption_options(ConnectionManager::encryption_allow_incoming);
  EXPECT_NE(m_ext.generate_handshake_message().find("1:ei0e1:md11:ut_metadatai2e6:ut_pexi0ee"), std::string::npos);

  m_ext.set_local_enabled(ProtocolExtension::UT_PEX);
  m_ext.set_local_enabled(ProtocolExtension::UT_PEX);
  EXPECT_EQ(main()->info()->size_pex(), 1u);
  connections()->set_encryption_options(ConnectionManager::encryption_none);
  EXPECT_EQ(m_ext.generate_handshake_message().substr(0, 37), "d1:md11:ut_metadatai2e6:ut_pexi1ee13:");

  EXPECT_EQ(ProtocolExtension::generate_toggle_message(ProtocolExtension::UT_PEX, false), "d1:md6:ut_pexi0eee");
  EXPECT_EQ(ProtocolExtension::generate_ut_pex_message({}, {}), "");
  const std::string pex = ProtocolExtension::generate_ut_pex_message({SocketAddressCompact(0x0a000002, 6881)}, {});
  EXPECT_EQ(pex, std::string("d5:added6:\x0a\x00\x00\x02\x1a\xe1", 16) + "7:dropped0:e");
}

// ut_pex as id 3 is used for our messages, and the first is the complete
// list; "p" and "reqq" are taken.
TEST_F(ExtensionsTest, PeerHandshakeSetsIdsPortAndQueue) {
  m_ext.set_local_enabled(ProtocolExtension::UT_PEX);
  receive(ProtocolExtension::HANDSHAKE, "d1:md6:ut_pexi3ee1:pi7000e4:reqqi250ee");
  EXPECT_EQ(m_ext.id(ProtocolExtension::UT_PEX), 3);
  EXPECT_TRUE(m_ext.is_initial_pex());
  EXPECT_TRUE(m_ext.is_remote_supported(ProtocolExtension::UT_PEX));
  EXPECT_FALSE(m_ext.is_initial_handshake());
  EXPECT_TRUE(m_ext.is_received());
  EXPECT_EQ(m_peer->listen_port(), 7000);
  EXPECT_EQ(m_ext.peer_queue_length(), 250u);

  // A second handshake with "p": 0 leaves the port alone.
  m_ext.clear_initial_pex();
  receive(ProtocolExtension::HANDSHAKE, "d1:pi0ee");
  EXPECT_EQ(m_peer->listen_port(), 7000);
  EXPECT_FALSE(m_ext.is_initial_pex());
  EXPECT_EQ(main()->info()->size_pex(), 1u);
  EXPECT_EQ(error_text<internal_error>([&] { m_ext.id(ProtocolExtension::FIRST_INVALID); }),
            "ProtocolExtension::id message type out of range.");
}

// A first handshake without ut_pex frees our place for another peer.
TEST_F(ExtensionsTest, PeerWithoutUtPexFreesThePlace) {
  m_ext.set_local_enabled(ProtocolExtension::UT_PEX);
  receive(ProtocolExtension::HANDSHAKE, "d1:md11:ut_metadatai2eee");
  EXPECT_FALSE(m_ext.is_local_enabled(ProtocolExtension::UT_PEX));
  EXPECT_EQ(main()->info()->size_pex(), 0u);
}

// The same peer twice is offered once; dropped peers are not looked at.
// (The download dials nobody here.)
TEST_F(ExtensionsTest, UtPexOffersItsAddedPeersOnce) {
  m_download.connection_list()->set_min_size(0);
  m_ext.set_local_enabled(ProtocolExtension::UT_PEX);
  const std::string twice = std::string("\x0a\x00\x00\x07\x1a\xe1", 6) + std::string("\x0a\x00\x00\x07\x1a\xe1", 6);
  const uint32_t before = m_download.peer_list()->available_list_size();
  receive(ProtocolExtension::UT_PEX, "d5:added12:" + twice + "7:dropped6:" + twice.substr(0, 6) + "e");
  EXPECT_EQ(m_download.peer_list()->available_list_size(), before + 1);
}

// Messages that end the connection, and one that is read only to be
// thrown away.
TEST_F(ExtensionsTest, InvalidMessages) {
  const auto start_error = [&](ProtocolExtension* ext, int type, uint32_t length) {
    return error_text<communication_error>([&] { ext->read_start(type, length, false); });
  };
  ProtocolExtension shared = ProtocolExtension::make_default();
  EXPECT_EQ(start_error(&shared, ProtocolExtension::HANDSHAKE, 10), "Received invalid extension message.");
  EXPECT_EQ(start_error(&m_ext, ProtocolExtension::HANDSHAKE, 16385), "Received invalid extension message.");
  EXPECT_EQ(start_error(&m_ext, ProtocolExtension::FIRST_INVALID, 10), "Received invalid extension message.");

  EXPECT_EQ(error_text<communication_error>([&] { receive(ProtocolExtension::HANDSHAKE, "li1ee"); }),
            "Invalid extension message.");
  EXPECT_EQ(error_text<communication_error>([&] { receive(ProtocolExtension::HANDSHAKE, "d1:m"); }),
            "Invalid extension message.");

  // ut_pex is off here: the message is skipped, whatever it holds.
  receive(ProtocolExtension::UT_PEX, "not bencode");
  EXPECT_EQ(m_ext.read_type(), ProtocolExtension::FIRST_INVALID);

  m_ext.read_start(ProtocolExtension::HANDSHAKE, 4, false);
  EXPECT_EQ(error_text<internal_error>([&] { m_ext.read_start(ProtocolExtension::HANDSHAKE, 4, false); }),
            "ProtocolExtension::read_start called in inconsistent state.");
  std::memcpy(m_ext.read_position(), "de  ", 4);
  m_ext.read_move(4);
  m_ext.read_done();
}
