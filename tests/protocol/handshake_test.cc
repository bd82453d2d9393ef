#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/globals.h"
#include "protocol/handshake.h"
#include "protocol/handshake_manager.h"
#include "protocol/handshake_support.h"
#include "protocol/peer_connection_base.h"
#include "vandrel/bitfield.h"
#include "vandrel/client_info.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// Our complete bitfield for 6 chunks, and the peer's (chunks 0 and 2).
const std::string bits_all = "\xfc";
const std::string bits_peer = "\xa0";

std::string
bitfield_bytes(const Bitfield* b) {
  return std::string(reinterpret_cast<const char*>(b->begin()), b->size_bytes());
}

}  // namespace

TEST_F(HandshakeTest, IncomingHandshakeBecomesAConnection) {
  start_download(true);
  RawPeer peer(loopback::connect_to(m_port));
  peer.send(wire_handshake(info_hash(), peer_id) + wire_bitfield(bits_peer));

  ASSERT_TRUE(run_until_logged(2));
  EXPECT_EQ(m_log, (Log{{incoming, ce_none, false}, {success, ce_none, true}}));

  // Our handshake, then our bitfield, and nothing else.
  ASSERT_TRUE(receive(peer, 68 + 6));
  settle();
  peer.pump();
  EXPECT_EQ(peer.received(), our_handshake(info_hash(), local_id()) + wire_bitfield(bits_all));
  // The handshake's bytes count in the global rates.
  EXPECT_EQ(vandrel::up_rate()->total(), 68u + 6u);
  EXPECT_EQ(vandrel::down_rate()->total(), 68u + 6u);

  ASSERT_EQ(connection_list()->size(), 1u);
  Peer* connected = connection_list()->front();
  const PeerInfo* info = connected->peer_info();
  EXPECT_EQ(info->id().str(), peer_id);
  EXPECT_EQ(info->client_info().type(), ClientInfo::TYPE_AZUREUS);
  EXPECT_STREQ(info->client_info().short_description(), "vandrel");
  EXPECT_TRUE(info->is_connected() && info->is_incoming());
  EXPECT_FALSE(info->is_handshake());
  EXPECT_EQ(static_cast<Peer*>(connected->peer_info()->connection()), connected);
  EXPECT_EQ(bitfield_bytes(connected->bitfield()), bits_peer);
  EXPECT_EQ(connected->bitfield()->size_set(), 2u);
  EXPECT_EQ(handshakes()->size(), 0u);
  EXPECT_EQ(connections()->size(), 2u);  // the listener and the connection

  // The connection ends with the peer's stream.
  ::shutdown(peer.fd(), SHUT_WR);
  ASSERT_TRUE(run_until([&] { return connection_list()->empty(); }));
  EXPECT_FALSE(record()->is_connected());
  EXPECT_EQ(connections()->size(), 1u);
}

// The peer answers our handshake with its own and a HAVE: reading stops at
// the HAVE, whose first bytes go to the connection. What follows our
// handshake depends on whether we have chunks.
class OutgoingHandshakeTest : public HandshakeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OutgoingHandshakeTest, HandsOverTheFirstMessage) {
  const bool complete = GetParam();
  start_download(complete);
  loopback::Listener listener;
  add_peer(listener.port());

  RawPeer peer(accept(listener));
  ASSERT_TRUE(receive(peer, 68));
  EXPECT_EQ(peer.received(), our_handshake(info_hash(), local_id()));

  peer.send(wire_handshake(info_hash(), peer_id) + be32(5) + "\x04" + be32(2));
  ASSERT_TRUE(run_until_logged(2));
  EXPECT_EQ(m_log, (Log{{outgoing, ce_none, true}, {success, ce_none, true}}));

  // A bitfield, or a single keep-alive in its place (peers take two in a
  // row for flooding); then the connection of a leech says it is
  // interested.
  const std::string after = complete ? wire_bitfield(bits_all) : keep_alive + be32(1) + "\x02";
  ASSERT_TRUE(receive(peer, 68 + after.size()));
  settle();
  peer.pump();
  EXPECT_EQ(peer.received().substr(68), after);

  // The have that came with the handshake reached the connection.
  ASSERT_EQ(connection_list()->size(), 1u);
  auto* connection = static_cast<PeerConnectionBase*>(connection_list()->front());
  EXPECT_EQ(connection->read_buffer()->remaining(), 0u);
  EXPECT_EQ(connection->bitfield()->size_bits(), chunks);
  EXPECT_EQ(connection->bitfield()->size_set(), 1u);
  EXPECT_TRUE(connection->bitfield()->get(2));
  EXPECT_FALSE(connection->peer_info()->is_incoming());
  EXPECT_NE(connection->have_timer(), ulex::timer());
}

INSTANTIATE_TEST_SUITE_P(Handshake, OutgoingHandshakeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Seeding" : "Leeching"; });

// Every refusal of what a peer sends ends its handshake with its code and
// leaves the download, the records and the sockets as they were.
TEST_F(HandshakeTest, RefusedPeersLeaveNothingBehind) {
  start_download(true);

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    LogEntry outcome;
    std::function<void()> setup;
  } cases[] = {
    {"not BitTorrent",
     [] { return std::string("GET /announce HTTP/1.0\r\n\r\n"); },
     {failed, ce_not_bittorrent, false},
     nullptr},
    {"wrong protocol name",
     [&] {
       std::string h = wire_handshake(info_hash(), peer_id);
       h[19] = 'X';
       return h;
     },
     {failed, ce_not_bittorrent, false},
     nullptr},
    {"unknown info hash",
     [] { return wire_handshake(std::string(20, 'x'), peer_id); },
     {dropped, ce_unknown_download, false},
     nullptr},
    {"peer is ourselves", [&] { return wire_handshake(info_hash(), local_id()); }, {failed, ce_is_self, true}, nullptr},
    {"bitfield too long",
     [&] { return wire_handshake(info_hash(), peer_id) + wire_bitfield(bits_peer + std::string(1, '\0')); },
     {failed, ce_invalid_value, true},
     nullptr},
    {"bitfield spare bits set",
     [&] { return wire_handshake(info_hash(), peer_id) + wire_bitfield("\xa1"); },
     {failed, ce_invalid_value, true},
     nullptr},
    {"seeder meets seeder",
     [&] { return wire_handshake(info_hash(), peer_id) + wire_bitfield(bits_all); },
     {dropped, ce_seeder_rejected, true},
     nullptr},
    {"too many strikes",
     [&] { return wire_handshake(info_hash(), peer_id) + keep_alive; },
     {dropped, ce_too_many_failed_chunks, true},
     [&] {
       ulex::socket_address host = loopback::address(0);
       m_download.peer_list()->insert_address(host.c_sockaddr(), 0);
       record()->set_failed_counter(4);
     }},
    {"stops mid-handshake",
     [&] { return wire_handshake(info_hash(), peer_id).substr(0, 30); },
     {failed, ce_network_error, false},
     nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.clear();
    if (c.setup)
      c.setup();

    RawPeer peer(loopback::connect_to(m_port));
    peer.send(c.bytes());
    ::shutdown(peer.fd(), SHUT_WR);

    ASSERT_TRUE(run_until_logged(2));
    EXPECT_EQ(m_log, (Log{{incoming, ce_none, false}, c.outcome}));
    EXPECT_TRUE(wait_closed(peer));

    EXPECT_EQ(handshakes()->size(), 0u);
    EXPECT_TRUE(connection_list()->empty());
    EXPECT_FALSE(any_record_connected());
    EXPECT_EQ(connections()->size(), 1u);
    if (record() != nullptr)
      record()->set_failed_counter(0);
  }
}

// A peer may be turned away for the state of the download: stopped, full
// at the header, or full by the time the handshake is handed over. A host
// already connected is refused once its peer id arrives.
TEST_F(HandshakeTest, BusyDownloadsTurnPeersAway) {
  start_download(false);
  const std::string hello = wire_handshake(info_hash(), peer_id);

  RawPeer first(RawPeer::connect_from(INADDR_LOOPBACK, m_port));
  first.send(hello);
  ASSERT_TRUE(run_until([&] { return record() != nullptr && record()->is_handshake(); }));

  RawPeer same_host(RawPeer::connect_from(INADDR_LOOPBACK, m_port));
  same_host.send(hello);
  ASSERT_TRUE(run_until_logged(3));
  EXPECT_EQ(m_log.back(), (LogEntry{failed, ce_network_error, true}));

  connection_list()->set_max_size(1);
  RawPeer second(RawPeer::connect_from(INADDR_LOOPBACK + 1, m_port));
  second.send(hello);
  ASSERT_TRUE(run_until([&] { return record(INADDR_LOOPBACK + 1) != nullptr; }));

  first.send(keep_alive);
  ASSERT_TRUE(run_until_logged(5));
  EXPECT_EQ(m_log.back(), (LogEntry{success, ce_none, true}));

  second.send(keep_alive);
  ASSERT_TRUE(run_until_logged(6));
  EXPECT_EQ(m_log.back(), (LogEntry{dropped, ce_duplicate_peer_id, true}));
  EXPECT_FALSE(record(INADDR_LOOPBACK + 1)->is_connected());

  RawPeer third(RawPeer::connect_from(INADDR_LOOPBACK + 2, m_port));
  third.send(hello);
  ASSERT_TRUE(run_until_logged(8));
  EXPECT_EQ(m_log.back(), (LogEntry{dropped, ce_not_accepting_connections, true}));

  m_download.stop();
  EXPECT_TRUE(connection_list()->empty());
  RawPeer late(RawPeer::connect_from(INADDR_LOOPBACK + 3, m_port));
  late.send(hello);
  ASSERT_TRUE(run_until_logged(10));
  EXPECT_EQ(m_log.back(), (LogEntry{dropped, ce_download_inactive, true}));
  EXPECT_EQ(connections()->size(), 1u);
}

// Deadlines: 60 seconds until the peer id, then 120; a handshake still
// connecting when its deadline passes counts as unreachable.
TEST_F(HandshakeTest, DeadlinesDropSilentPeers) {
  start_download(true);

  auto expect_deadline = [](Handshake* h, int seconds) {
    ulex::timer due = h->task_timeout()->time();
    EXPECT_EQ(due, due.round_seconds());
    EXPECT_LE(due, cachedTime + ulex::timer::from_seconds(seconds));
    EXPECT_GT(due, cachedTime + ulex::timer::from_seconds(seconds - 2));
  };

  {
    RawPeer silent(loopback::connect_to(m_port));
    ASSERT_TRUE(run_until_logged(1));
    Handshake* h = *handshakes()->begin();
    expect_deadline(h, 60);
    expire(h);
    EXPECT_EQ(m_log.back(), (LogEntry{failed, ce_network_timeout, false}));
    EXPECT_TRUE(wait_closed(silent));
  }

  {
    RawPeer quiet(loopback::connect_to(m_port));
    quiet.send(wire_handshake(info_hash(), peer_id));
    ASSERT_TRUE(run_until(
      [&] { return handshakes()->size() == 1 && (*handshakes()->begin())->state() == Handshake::READ_MESSAGE; }));
    Handshake* h = *handshakes()->begin();
    expect_deadline(h, 120);
    expire(h);
    EXPECT_EQ(m_log.back(), (LogEntry{failed, ce_network_timeout, true}));
    EXPECT_TRUE(wait_closed(quiet));
  }

  {
    loopback::Listener listener;
    record()->set_last_handshake(0);
    add_peer(listener.port());
    ASSERT_EQ(handshakes()->size(), 1u);
    Handshake* h = *handshakes()->begin();
    ASSERT_EQ(h->state(), Handshake::CONNECTING);
    expire(h);
    EXPECT_EQ(m_log.back(), (LogEntry{failed, ce_network_unreachable, true}));
  }

  EXPECT_EQ(handshakes()->size(), 0u);
  EXPECT_FALSE(any_record_connected());
  EXPECT_EQ(connections()->size(), 1u);
}

// Through a proxy: the CONNECT request goes first, a 2xx answer opens the
// tunnel (the peer's bytes may come in the same packet), anything else ends
// the attempt.
TEST_F(HandshakeTest, ProxyTunnelsOnlyOnSuccess) {
  start_download(true);

  struct Case {
    const char* name;
    std::vector<std::string> answer;  // sent one part after the other
    LogEntry outcome;
  } cases[] = {
    {"one packet", {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n"}, {success, ce_none, true}},
    {"split empty line", {"HTTP/1.1 200 OK\r\n\r", "\n"}, {success, ce_none, true}},
    {"refused", {"HTTP/1.0 403 Forbidden\r\n\r\n"}, {failed, ce_network_unreachable, true}},
    {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, {failed, ce_network_unreachable, true}},
  };

  loopback::Listener proxy;
  ulex::socket_address proxy_address = loopback::address(proxy.port());
  connections()->set_proxy_address(proxy_address.c_sockaddr());

  uint16_t peer_port = 6881;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.clear();
    add_peer(++peer_port);

    RawPeer tunnel(accept(proxy));
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(peer_port) + " HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(receive(tunnel, request.size()));
    EXPECT_EQ(tunnel.received(), request);

    // The peer's handshake travels with the last part of the answer.
    for (size_t i = 0; i < c.answer.size(); ++i) {
      bool last = i + 1 == c.answer.size();
      tunnel.send(c.answer[i] + (last ? wire_handshake(info_hash(), peer_id) + keep_alive : std::string()));
      if (!last)
        settle(5);
    }

    ASSERT_TRUE(run_until_logged(2));
    EXPECT_EQ(m_log, (Log{{outgoing_proxy, ce_none, true}, c.outcome}));

    tunnel.pump();
    if (c.outcome.message == success) {
      EXPECT_EQ(tunnel.received().substr(request.size(), 68), our_handshake(info_hash(), local_id()));
      EXPECT_EQ(connection_list()->size(), 1u);
      EXPECT_EQ(connection_list()->front()->peer_info()->address()->port(), peer_port);
      connection_list()->erase_remaining(connection_list()->begin(), 0);
    } else {
      EXPECT_TRUE(wait_closed(tunnel));
      EXPECT_EQ(tunnel.received(), request);
    }
    // Each case is a new attempt to the same host.
    record()->set_last_handshake(0);
  }
}

// With retries allowed, an attempt that the peer ends before answering in
// a way we recognise is made once more the other way: the encrypted-first
// policy ends in plaintext, and the plaintext-first one ends after its one
// encrypted retry.
TEST_F(HandshakeTest, FailedAttemptsAreRetriedOnceTheOtherWay) {
  start_download(true);
  loopback::Listener listener;

  connections()->set_encryption_options(ConnectionManager::encryption_try_outgoing |
                                        ConnectionManager::encryption_enable_retry);
  add_peer(listener.port());
  {
    RawPeer abandoned(accept(listener));
    ASSERT_TRUE(receive(abandoned, 96)) << "our key comes first";
  }
  std::unique_ptr<RawPeer> plain;
  ASSERT_NO_FATAL_FAILURE(expect_plaintext_retry(listener, &plain));
  plain->send(wire_handshake(info_hash(), peer_id) + keep_alive);
  ASSERT_TRUE(run_until_logged(5));
  EXPECT_EQ(m_log.back(), (LogEntry{success, ce_none, true}));
  connection_list()->erase_remaining(connection_list()->begin(), 0);

  m_log.clear();
  record()->set_last_handshake(0);
  connections()->set_encryption_options(ConnectionManager::encryption_enable_retry);
  add_peer(listener.port());
  { RawPeer silent(accept(listener)); }
  ASSERT_TRUE(run_until_logged(4));
  { RawPeer silent_again(accept(listener)); }
  ASSERT_TRUE(run_until_logged(5));
  settle();
  EXPECT_EQ(m_log, (Log{{outgoing, ce_none, true},
                        {failed, ce_network_error, true},
                        {retry_encrypted, ce_none, true},
                        {outgoing_encrypted, ce_none, true},
                        {failed, ce_network_error, true}}));
  EXPECT_EQ(handshakes()->size(), 0u);
  EXPECT_FALSE(any_record_connected());
}

// Where encrypted handshakes are allowed a plaintext header is still
// understood, and a key out of range is refused; where encryption is
// required a plaintext header is refused.
TEST_F(HandshakeTest, IncomingEncryptionPolicy) {
  start_download(false);

  struct Case {
    uint32_t options;
    std::string first_bytes;
    LogEntry outcome;
  } cases[] = {
    {ConnectionManager::encryption_allow_incoming,
     wire_handshake(info_hash(), peer_id) + keep_alive,
     {success, ce_none, true}},
    {ConnectionManager::encryption_allow_incoming, std::string(96, '\xff'), {failed, ce_invalid_value, false}},
    {ConnectionManager::encryption_require,
     wire_handshake(info_hash(), peer_id),
     {dropped, ce_unencrypted_rejected, false}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    m_log.clear();
    connections()->set_encryption_options(c.options);
    RawPeer peer(loopback::connect_to(m_port));
    peer.send(c.first_bytes);
    ASSERT_TRUE(run_until_logged(2));
    EXPECT_EQ(m_log, (Log{{incoming, ce_none, false}, c.outcome}));
    connection_list()->erase_remaining(connection_list()->begin(), 0);
  }
}
