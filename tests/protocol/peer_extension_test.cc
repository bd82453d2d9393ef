// Extension handshakes and peer exchange on real loopback connections:
// raw peers of the test, each on its own 127.0.0.x address, speak the
// extension protocol to a started download; the download's exchange runs
// as the tick runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "download/download_info.h"
#include "net/available_list.h"
#include "protocol/encryption_info.h"
#include "protocol/extensions.h"
#include "protocol/handshake_support.h"
#include "protocol/peer_connection_base.h"
#include "vandrel/bitfield.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

const std::string bits_none = std::string(1, '\0');

std::string
compact(uint32_t address, uint16_t port) {
  return be32(address) + char(port >> 8) + char(port);
}

// The peer's handshake: ut_pex under the id given (none: no "m" entry for
// it), listening on port.
std::string
peer_ext_handshake(int ut_pex, uint16_t port) {
  const std::string m = ut_pex < 0 ? "de" : "d6:ut_pexi" + std::to_string(ut_pex) + "ee";
  return "d1:m" + m + "1:pi" + std::to_string(port) + "ee";
}

Object
bdecode(const std::string& bytes) {
  Object root;
  std::istringstream in(bytes);
  in >> root;
  EXPECT_FALSE(in.fail()) << bytes;
  return root;
}

// A raw peer that speaks the extension protocol, from 127.0.0.n, and the
// extension messages it received, as (extension id, payload).
struct ExtPeer {
  explicit ExtPeer(int fd) : raw(fd) {}

  // Reads at most limit bytes of what has arrived.
  void read(size_t limit) {
    char buffer[4096];
    while (limit != 0) {
      const ssize_t n = ::recv(raw.fd(), buffer, std::min(limit, sizeof(buffer)), MSG_DONTWAIT);
      if (n <= 0) {
        closed |= n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return;
      }
      bytes.append(buffer, size_t(n));
      limit -= size_t(n);
    }
  }

  // The extension messages received so far, after reading what arrived.
  std::vector<std::pair<int, std::string>> extension_messages() {
    read(SIZE_MAX);
    for (const std::string& m : take_wire_messages(bytes, &at))
      if (!m.empty() && m[0] == 20)
        received.emplace_back(uint8_t(m[1]), m.substr(2));
    return received;
  }

  RawPeer raw;
  std::string bytes;
  bool closed = false;
  size_t at = 68;  // past our handshake
  std::vector<std::pair<int, std::string>> received;
};

class PeerExtensionTest : public HandshakeTest {
protected:
  // A new peer from 127.0.0.n with its handshake, extension handshake and
  // an empty bitfield sent; waits for the connection.
  ExtPeer* connect(uint32_t n, const std::string& ext_handshake) {
    const size_t before = connection_list()->size();
    m_peers.emplace_back(new ExtPeer(RawPeer::connect_from(host(n), m_port)));
    ExtPeer* peer = m_peers.back().get();
    peer->raw.send(wire_handshake(info_hash(), peer_id.substr(0, 16) + be32(n), ext_reserved) +
                   ext_message(0, ext_handshake) + wire_bitfield(bits_none));
    EXPECT_TRUE(run_until([&] { return connection_list()->size() > before; }));
    return peer;
  }

  static uint32_t host(uint32_t n) { return 0x7f000000 + n; }

  // Adds, checks and starts the download, private or not, with no chunks.
  void start_empty(bool is_private) {
    m_torrent.name = "data";
    m_torrent.single_size = 5 * 16384 + 1000;
    Object* metainfo = new Object(m_torrent.create(m_dir));
    if (is_private)
      metainfo->get_key("info").insert_key("private", int64_t(1));
    m_dir.write("data", std::string(m_torrent.single_size, '\0'));
    start_metainfo(metainfo, m_dir.path());
    m_download.signal_network_log([this](const std::string& line) { m_networkLog += line + "\n"; });
  }

  PeerConnectionBase* connection_of(uint32_t n) {
    PeerInfo* info = record(host(n));
    return info != nullptr ? info->connection() : nullptr;
  }

  // The peer's extension messages once at least count of them arrived.
  std::vector<std::pair<int, std::string>> wait_messages(ExtPeer* peer, size_t count) {
    run_until([&] { return peer->extension_messages().size() >= count || peer->closed; });
    return peer->extension_messages();
  }

  // One exchange, as the fourth tick runs it.
  void exchange() {
    m_download.ptr()->receive_tick(4);
    settle(5);
  }

  std::string m_networkLog;
  std::vector<std::unique_ptr<ExtPeer>> m_peers;
};

}  // namespace

// Our extension handshake goes ahead of the bitfield, with the keys and
// values peers read; ut_pex is on only while the download exchanges peers.
class OurExtensionHandshake : public PeerExtensionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OurExtensionHandshake, AdvertisesUtPexWhenExchanging) {
  const bool pex = GetParam();
  start_empty(false);
  m_download.set_pex_enabled(pex);
  ExtPeer* peer = connect(2, peer_ext_handshake(1, 7000));

  const auto messages = wait_messages(peer, 1);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(peer->bytes.substr(20, 8), ext_reserved);
  EXPECT_EQ(messages[0].first, 0);
  const Object handshake = bdecode(messages[0].second);
  EXPECT_EQ(handshake.get_key("m").get_key_value("ut_pex"), pex ? 1 : 0);
  EXPECT_EQ(handshake.get_key_value("p"), m_port);
  EXPECT_EQ(handshake.get_key_value("reqq"), 2048);
  EXPECT_EQ(handshake.get_key_string("v"), "vandrel 0.12.6");
  EXPECT_EQ(main()->info()->size_pex(), pex ? 1u : 0u);

  // What the peer said reached its record and extension state.
  PeerConnectionBase* connection = connection_of(2);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->peer_info()->listen_port(), 7000);
  EXPECT_EQ(connection->extensions()->id(ProtocolExtension::UT_PEX), 1);
  EXPECT_EQ(connection->peer_info()->source(), PeerInfo::source_incoming);
}

INSTANTIATE_TEST_SUITE_P(Pex, OurExtensionHandshake, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Exchanging" : "Off");
                         });

// The first ut_pex message to a peer is the complete list, under the id
// the peer chose; later ones carry what changed. A peer without a listen
// port is never listed; a peer that turns ut_pex off gets nothing more.
TEST_F(PeerExtensionTest, FirstTheWholeListThenWhatChanged) {
  start_empty(false);
  ExtPeer* a = connect(2, peer_ext_handshake(3, 7002));
  connect(3, peer_ext_handshake(1, 7003));
  connect(4, peer_ext_handshake(-1, 0));  // no ut_pex, no listen port
  ASSERT_EQ(connection_list()->size(), 3u);
  EXPECT_EQ(main()->info()->size_pex(), 2u) << "the peer without ut_pex freed its place";

  exchange();
  auto messages = wait_messages(a, 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].first, 3);
  const std::string both = compact(0x7f000002, 7002) + compact(0x7f000003, 7003);
  EXPECT_EQ(messages[1].second, "d5:added12:" + both + "7:dropped0:e");

  // One peer leaves, another comes: a's next message is the change.
  m_peers[1].reset();
  ASSERT_TRUE(run_until([&] { return connection_list()->size() == 2; }));
  ExtPeer* d = connect(5, peer_ext_handshake(1, 7005));
  exchange();
  messages = wait_messages(a, 3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].second,
            "d5:added6:" + compact(0x7f000005, 7005) + "7:dropped6:" + compact(0x7f000003, 7003) + "e");
  // The newcomer's first message is the whole list.
  messages = wait_messages(d, 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].second, "d5:added12:" + compact(0x7f000002, 7002) + compact(0x7f000005, 7005) + "7:dropped0:e");

  // a turns ut_pex off, then a peer comes: d hears of it, a does not.
  a->raw.send(ext_message(0, "d1:md6:ut_pexi0eee"));
  settle(5);
  connect(6, peer_ext_handshake(1, 7006));
  exchange();
  EXPECT_EQ(wait_messages(d, 3).size(), 3u);
  EXPECT_EQ(a->extension_messages().size(), 3u);
}

// With peer exchange switched off, the next tick tells every peer with
// ut_pex on that it is off, and frees every place.
TEST_F(PeerExtensionTest, SwitchingPexOffSendsTheToggle) {
  start_empty(false);
  ExtPeer* a = connect(2, peer_ext_handshake(1, 7002));
  ASSERT_EQ(main()->info()->size_pex(), 1u);

  m_download.set_pex_enabled(false);
  exchange();
  const auto messages = wait_messages(a, 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], std::make_pair(0, std::string("d1:md6:ut_pexi0eee")));
  EXPECT_EQ(main()->info()->size_pex(), 0u);
  EXPECT_FALSE(m_download.is_pex_active());
}

// A peer's ut_pex: each usable address offered once, marked as learned
// through peer exchange, and dialled without waiting for the next check;
// addresses that are never peers dropped; at most as many as we advertise
// ourselves taken from one message. A private torrent reads none.
class UtPexFromAPeer : public PeerExtensionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UtPexFromAPeer, FillsThePoolOfAPublicTorrent) {
  const bool is_private = GetParam();
  std::string added = compact(0x0a000001, 6881) + compact(0x0a000001, 6881) + compact(0, 6881) +
                      compact(0xffffffff, 6881) + compact(0xe0000001, 6881) + compact(0x0a000002, 0) +
                      compact(0x0a000003, 6882);
  for (uint32_t i = 0; i < 300; ++i)
    added += compact(0x7f010000 + i, 7000);

  start_empty(is_private);
  ExtPeer* peer = connect(2, peer_ext_handshake(1, 7002));
  peer->raw.send(ext_message(1, "d5:added" + std::to_string(added.size()) + ":" + added + "e"));
  settle(10);

  AvailableList* pool = m_download.peer_list()->available_list();
  EXPECT_EQ(connection_list()->size(), 1u);
  if (is_private) {
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(main()->info()->size_pex(), 0u);
    return;
  }
  // 10.0.0.1 once and 10.0.0.3 of the first seven, then the rest of the
  // first 200 entries: dialled at once (each such record knows it came
  // through peer exchange) or still in the pool.
  uint32_t dialled = 0;
  for (const auto& entry : *m_download.peer_list())
    dialled += entry.second->source() == PeerInfo::source_pex;
  EXPECT_GT(dialled, 0u);
  EXPECT_EQ(dialled + pool->size(), 2u + 200 - 7);
  EXPECT_NE(m_networkLog.find("127.0.0.2:"), std::string::npos) << m_networkLog;
}

INSTANTIATE_TEST_SUITE_P(Torrents, UtPexFromAPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Private" : "Public");
                         });

// Extension messages that break the protocol end the connection; an
// extension handshake that is too long for the handshake ends that.
TEST_F(PeerExtensionTest, InvalidExtensionMessagesEndTheConnection) {
  struct Case {
    const char* name;
    std::string message;
    const char* logged;
  };
  const std::vector<Case> cases = {
    {"unknown extension id", ext_message(3, "de"), "Received invalid extension message."},
    {"longer than 16384", ext_message(1, std::string(16385, 'x')), "Received invalid extension message."},
    {"ut_metadata longer than a piece and its dictionary", ext_message(2, std::string(16384 + 129, 'x')),
     "Received invalid extension message."},
    {"not bencode", ext_message(0, "d1:m"), "Invalid extension message."},
    {"not a dictionary", ext_message(0, "li1ee"), "Invalid extension message."},
  };
  start_empty(false);
  uint32_t n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtPeer* peer = connect(n, peer_ext_handshake(1, 7000));
    m_networkLog.clear();
    peer->raw.send(c.message);
    EXPECT_TRUE(wait_closed(peer->raw));
    EXPECT_NE(m_networkLog.find(c.logged), std::string::npos) << m_networkLog;
    EXPECT_EQ(connection_of(n), nullptr);
    ++n;
  }
  EXPECT_EQ(main()->info()->size_pex(), 0u);

  // In the handshake the peer's extension handshake must fit its buffer
  // and hold an extension id.
  const std::string too_long = ext_message(0, "d1:v" + std::to_string(Handshake::buffer_size) + ":" +
                                                std::string(Handshake::buffer_size, 'v') + "e");
  for (const std::string& message : {too_long, wire_message(20)}) {
    m_log.clear();
    RawPeer peer(RawPeer::connect_from(host(++n), m_port));
    peer.send(wire_handshake(info_hash(), peer_id, ext_reserved) + message);
    ASSERT_TRUE(run_until_logged(2));
    EXPECT_EQ(m_log.back(), (LogEntry{failed, ce_invalid_value, true}));
  }
}

// A connection in the middle of sending a ut_pex message keeps its bytes
// while the download replaces its messages: the peer receives the message
// whole and as it was. The slow peer is on a local socket pair with a
// small buffer and reads nothing while every exchange sends it the whole
// list again (it gives ut_pex a new id each time), until a message is left
// unsent.
TEST_F(PeerExtensionTest, MessageBeingSentOutlivesItsReplacement) {
  start_empty(false);
  connection_list()->set_min_size(100);
  for (uint32_t n = 3; n < 60; ++n)
    connect(n, peer_ext_handshake(-1, uint16_t(7000 + n)));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_TRUE(SocketFd(pair[0]).set_nonblock());
  m_peers.emplace_back(new ExtPeer(pair[1]));
  ExtPeer* slow = m_peers.back().get();
  slow->at = 0;  // no handshake on this connection

  const ulex::socket_address address = ulex::socket_address::make_inet(host(2), 7002);
  PeerInfo* info = m_download.peer_list()->connected(address.c_sockaddr(), PeerList::connect_incoming);
  ProtocolExtension* extensions = new ProtocolExtension();
  extensions->set_connection(info, main());
  extensions->set_local_enabled(ProtocolExtension::UT_PEX);
  Bitfield none;
  EncryptionInfo plaintext;
  connections()->inc_socket_count();
  PeerConnectionBase* connection = connection_list()->insert(info, SocketFd(pair[0]), &none, &plaintext, extensions);
  ASSERT_NE(connection, nullptr);

  // The exchange runs alone, without the tick's keep-alives, and the test
  // writes for the connection even when the socket would not wake it.
  for (int id = 1; id < 200 && connection->write_state() == PeerConnectionBase::IDLE; ++id) {
    slow->raw.send(ext_message(0, peer_ext_handshake(id, 7002)));
    settle(1);
    main()->do_peer_exchange();
    connection->event_write();
  }
  ASSERT_NE(connection->write_state(), PeerConnectionBase::IDLE);
  const std::string sending = *main()->pex_message(true);
  const std::weak_ptr<const std::string> held = main()->pex_message(true);

  // Two peers leave: the download's full and delta messages are replaced.
  m_peers[1].reset();
  m_peers[2].reset();
  ASSERT_TRUE(run_until([&] { return connection_list()->size() == 56; }));
  main()->do_peer_exchange();
  ASSERT_NE(*main()->pex_message(true), sending);
  EXPECT_FALSE(held.expired()) << "the message being sent was freed";
  // What came whole before, read while the connection still waits.
  const size_t seen = slow->extension_messages().size();
  const std::string full = *main()->pex_message(true);
  const std::string delta = *main()->pex_message(false);

  // The peer reads everything: what was on its way arrives as it was, and
  // nothing but the old and the new messages comes. (Without a reference
  // of its own the connection would send freed memory.)
  ASSERT_TRUE(run_until([&] {
    return connection->write_state() == PeerConnectionBase::IDLE && slow->extension_messages().size() > seen + 1;
  }));
  const auto messages = slow->extension_messages();
  EXPECT_EQ(messages[seen].second, sending);
  EXPECT_TRUE(held.expired()) << "the message outlived its sending";
  for (size_t i = seen; i < messages.size(); ++i)
    EXPECT_TRUE(messages[i].second == sending || messages[i].second == full || messages[i].second == delta) << i;
}

// At most 200 addresses are advertised, however many peers are connected.
TEST_F(PeerExtensionTest, ThePexListKeeps200Entries) {
  start_empty(false);
  connections()->set_max_size(400);
  connection_list()->set_max_size(300);
  connection_list()->set_min_size(300);
  ExtPeer* watcher = connect(2 << 8, peer_ext_handshake(1, 7000));
  for (uint32_t n = 1; n < 250; ++n)
    connect((1 << 8) + n, peer_ext_handshake(-1, uint16_t(7000 + n)));
  ASSERT_EQ(connection_list()->size(), 250u);

  exchange();
  EXPECT_EQ(main()->pex_list().size(), DownloadInfo::max_size_pex_list());
  const auto messages = wait_messages(watcher, 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(bdecode(messages[1].second).get_key_string("added").size(), 200u * 6);
}
