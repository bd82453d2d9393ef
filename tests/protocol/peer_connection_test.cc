// The peer wire messages of an established connection, against a raw peer
// on 127.0.0.1 that plays the other side byte by byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/globals.h"
#include "protocol/handshake_support.h"
#include "protocol/peer_connection_base.h"
#include "vandrel/bitfield.h"
#include "vandrel/download.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

const std::string bits_all = "\xfc";  // 6 chunks
const std::string bits_none = std::string(1, '\0');

class PeerConnectionTest : public HandshakeTest {
protected:
  // A raw peer connected to us with its handshake and bitfield sent, and
  // the connection made.
  void connect(RawPeer* peer, const std::string& bits) {
    peer->send(wire_handshake(info_hash(), peer_id) + wire_bitfield(bits));
    ASSERT_TRUE(run_until_logged(2));
    ASSERT_EQ(connection_list()->size(), 1u);
  }

  std::string network_log() {
    std::string text;
    for (const std::string& line : m_networkLog)
      text += line + "\n";
    return text;
  }

  void watch_network_log() {
    m_download.signal_network_log([this](const std::string& line) { m_networkLog.push_back(line); });
  }

  std::vector<std::string> m_networkLog;
};

}  // namespace

// A leech fetches every block from a raw seed that answers its requests,
// and the download completes with the seed's bytes.
TEST_F(PeerConnectionTest, LeechDownloadsEveryBlockFromASeed) {
  start_download(false);
  bool done = false;
  m_download.signal_download_done([&] { done = true; });

  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_all);
  peer.send(wire_message(1));

  size_t at = 0;
  bool interested = false;
  std::string haves;
  ASSERT_TRUE(run_until(
    [&] {
      peer.pump();
      if (at == 0 && peer.received().size() >= 68)
        at = 68;
      for (const std::string& m : take_wire_messages(peer.received(), &at)) {
        interested |= m == "\x02";
        if (m.size() == 5 && m[0] == 4)
          haves += char('0' + wire_be32_at(m, 1));
        if (m.size() != 13 || m[0] != 6)
          continue;
        uint32_t index = wire_be32_at(m, 1), offset = wire_be32_at(m, 5), length = wire_be32_at(m, 9);
        std::string data = m_torrent.data.substr(size_t(index) * 16384 + offset, length);
        peer.send(be32(9 + length) + "\x07" + be32(index) + be32(offset) + data);
      }
      return done || peer.closed();
    },
    1000));

  EXPECT_TRUE(done);
  EXPECT_TRUE(interested);
  EXPECT_EQ(m_download.file_list()->completed_chunks(), chunks);
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);

  // Each completed chunk is announced once, except the last: completing
  // the download drops the connection to the seed first.
  EXPECT_TRUE(wait_closed(peer));
  for (const std::string& m : take_wire_messages(peer.received(), &at))
    if (m.size() == 5 && m[0] == 4)
      haves += char('0' + wire_be32_at(m, 1));
  std::string distinct = haves;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(haves.size(), chunks - 1) << haves;
  EXPECT_EQ(distinct.size(), chunks - 1) << haves;
}

// A keep-alive goes out on the tick while the write side is idle; a peer
// silent for more than 240 seconds is reported for removal.
TEST_F(PeerConnectionTest, KeepAliveAndSilentPeer) {
  start_download(true);
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  ASSERT_TRUE(receive(peer, 68 + 6));
  settle();
  auto* connection = static_cast<PeerConnectionBase*>(connection_list()->front());

  ASSERT_TRUE(connection->receive_keepalive());
  ASSERT_TRUE(receive(peer, 68 + 6 + 4));
  EXPECT_EQ(peer.received().substr(68 + 6), keep_alive);

  cachedTime = cachedTime + ulex::timer::from_seconds(241);
  EXPECT_FALSE(connection->receive_keepalive());
}

// A seed unchokes an interested peer and answers its requests with the
// chunk's bytes; a request for more than 128 KiB gets no answer.
TEST_F(PeerConnectionTest, SeedAnswersRequestsOfAnInterestedPeer) {
  start_download(true);
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(wire_message(2));
  ASSERT_TRUE(receive(peer, 68 + 6 + 5));
  EXPECT_EQ(peer.received().substr(68 + 6, 5), wire_message(1));

  peer.send(wire_message(6, be32(3) + be32(0) + be32(131073)) + wire_message(6, be32(1) + be32(100) + be32(16284)) +
            wire_message(6, be32(1) + be32(100) + be32(16284)));
  const std::string piece = be32(9 + 16284) + "\x07" + be32(1) + be32(100) + m_torrent.data.substr(16384 + 100, 16284);
  ASSERT_TRUE(receive(peer, 68 + 6 + 5 + piece.size()));
  settle();
  peer.pump();
  // The duplicate was dropped too.
  EXPECT_EQ(peer.received().substr(68 + 6 + 5), piece);
  ASSERT_EQ(connection_list()->size(), 1u);

  // The public handle answers from the connection.
  Peer* handle = *connection_list()->begin();
  EXPECT_FALSE(handle->is_up_choked());
  EXPECT_TRUE(handle->is_down_interested());
  EXPECT_FALSE(handle->is_up_interested());
  EXPECT_TRUE(handle->is_down_choked());
  EXPECT_FALSE(handle->is_encrypted());
  EXPECT_EQ(handle->chunks_done(), 0u);
  EXPECT_EQ(handle->outgoing_queue_size(), 0u);
  EXPECT_EQ(handle->incoming_queue_size(), 0u);
  EXPECT_EQ(handle->transfer(), nullptr);
  EXPECT_EQ(handle->up_rate()->total(), 16284u);
  EXPECT_EQ(handle->down_rate()->total(), 0u);
  handle->set_snubbed(true);
  EXPECT_TRUE(handle->is_snubbed());
  handle->set_banned();
  EXPECT_EQ(handle->peer_info()->failed_counter(), 64u);
}

// Malformed or forbidden messages close the connection with the reason
// on the download's network log.
struct ViolationCase {
  const char* name;
  bool complete;
  std::string bytes;
  std::string reason;
};

class ViolationTest : public PeerConnectionTest, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(ViolationTest, ClosesTheConnection) {
  const ViolationCase& c = GetParam();
  start_download(c.complete);
  watch_network_log();

  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(c.bytes);
  EXPECT_TRUE(wait_closed(peer));
  EXPECT_EQ(connection_list()->size(), 0u);
  EXPECT_EQ(network_log(), "127.0.0.1 -vd0C60-: " + c.reason + "\n");
}

const std::string bad_length = "PeerConnection::read_message() got an invalid message length.";

INSTANTIATE_TEST_SUITE_P(
  Wire, ViolationTest,
  ::testing::Values(
    ViolationCase{"LateBitfieldOfWrongSize", false, be32(3) + "\x05" + "ab", bad_length},
    ViolationCase{"UnknownId", false, wire_message(13), "Received unsupported message type."},
    ViolationCase{"LengthAbove1MiB", false, be32(1048577) + "\x07", bad_length},
    ViolationCase{"HaveOf6Bytes", false, be32(6) + "\x04" + be32(1) + "x", bad_length},
    ViolationCase{"ChokeWithPayload", false, be32(2) + std::string(1, '\0') + "x", bad_length},
    ViolationCase{"RequestOf12Bytes", true, be32(12) + "\x06" + be32(1) + be32(0) + "abc", bad_length},
    ViolationCase{"PieceShorterThanHeader", false, be32(8) + "\x07" + be32(0) + "abc", bad_length},
    ViolationCase{"PieceAbove128KiB", false, be32(9 + 131073) + "\x07" + be32(0) + be32(0), bad_length},
    ViolationCase{"HaveOutOfRange", false, wire_message(4, be32(6)), "Peer sent HAVE message with out-of-range index."},
    ViolationCase{"RequestForAChunkWeLack", false, wire_message(2) + wire_message(6, be32(1) + be32(0) + be32(16384)),
                  "Peer requested an invalid piece: 1 16384 0"}),
  [](const ::testing::TestParamInfo<ViolationCase>& info) { return std::string(info.param.name); });

// The first message after the handshake is handed over by its frame alone;
// an id that equals one of the types off the wire (22, KEEP_ALIVE) is still
// an unsupported message, not a keep-alive.
TEST_F(PeerConnectionTest, AFirstMessageOfAnInternalTypeIdIsRefused) {
  start_download(false);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  peer.send(wire_handshake(info_hash(), peer_id) + wire_message(22) + wire_message(4, be32(1)));
  EXPECT_TRUE(wait_closed(peer));
  EXPECT_EQ(connection_list()->size(), 0u);
  EXPECT_EQ(network_log(), "127.0.0.1 -vd0C60-: Received unsupported message type.\n");
}

// The peer's requests queue up to 2048; those past the cap get no answer.
// Peers that were told no queue length fill the pipe as they see fit:
// a pipeline of 16384 requests is answered in full.
TEST_F(PeerConnectionTest, ADeepPipelineIsAnsweredInFull) {
  start_download(true);
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(wire_message(2));
  ASSERT_TRUE(receive(peer, 68 + 6 + 5));

  constexpr uint32_t count = 16384;
  std::string requests;
  for (uint32_t i = 0; i < count; ++i)
    requests += wire_message(6, be32(i % 5) + be32(i / 5) + be32(1024));
  peer.send(requests);

  size_t at = 68 + 6 + 5;
  size_t pieces = 0, chokes = 0;
  run_until(
    [&] {
      peer.pump();
      for (const std::string& m : take_wire_messages(peer.received(), &at)) {
        pieces += m[0] == 7;
        chokes += m == std::string(1, '\0');
      }
      return pieces >= count || peer.closed();
    },
    3000);
  EXPECT_EQ(pieces, count);
  EXPECT_EQ(chokes, 0u);
  EXPECT_EQ(connection_list()->size(), 1u);
}

// Requests past the cap that guards memory choke the peer, which the log
// tells, and which discards its queue; nothing is dropped silently.
TEST_F(PeerConnectionTest, APeerPastTheRequestCapIsChoked) {
  start_download(true);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(wire_message(2));
  ASSERT_TRUE(receive(peer, 68 + 6 + 5));

  // The peer reads none of the answers, so that they back up and the
  // requests pile up in the queue.
  constexpr uint32_t count = PeerConnectionBase::max_upload_queue + 8000;
  for (uint32_t first = 0; first < count; first += 4000) {
    std::string requests;
    for (uint32_t i = first; i < std::min(count, first + 4000); ++i)
      requests += wire_message(6, be32(i % 5) + be32(i / 5) + be32(1024));
    peer.send(requests);
    settle(2);
  }

  size_t at = 68 + 6 + 5;
  size_t pieces = 0;
  bool choked = false;
  run_until(
    [&] {
      peer.pump();
      for (const std::string& m : take_wire_messages(peer.received(), &at)) {
        pieces += !choked && m[0] == 7;
        choked |= m == std::string(1, '\0');
      }
      return choked || peer.closed();
    },
    3000);
  EXPECT_TRUE(choked);
  EXPECT_LT(pieces, size_t(count));
  EXPECT_NE(network_log().find("queued more than 65536 requests: choked."), std::string::npos) << network_log();
  EXPECT_EQ(connection_list()->size(), 1u);
  EXPECT_EQ((*connection_list()->begin())->outgoing_queue_size(), 0u);
}

// A peer that announces its last missing chunk is dropped, silently, by a
// seed connection; a leech connection keeps it while our download is
// incomplete.
TEST_F(PeerConnectionTest, SeedDropsAPeerThatCompletes) {
  start_download(true);
  m_download.set_connection_type(Download::CONNECTION_SEED);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  for (uint32_t i = 0; i < chunks; ++i)
    peer.send(wire_message(4, be32(i)));
  EXPECT_TRUE(wait_closed(peer));
  EXPECT_EQ(network_log(), "");
}

TEST_F(PeerConnectionTest, SeedDropsAPeerThatCompletesByALateBitfield) {
  start_download(true);
  m_download.set_connection_type(Download::CONNECTION_SEED);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(wire_message(4, be32(0)) + wire_bitfield(bits_all));
  EXPECT_TRUE(wait_closed(peer));
  EXPECT_EQ(network_log(), "");
}

TEST_F(PeerConnectionTest, LeechKeepsAPeerThatCompletes) {
  start_download(false);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  for (uint32_t i = 0; i < chunks; ++i)
    peer.send(wire_message(4, be32(i)));
  settle();
  peer.pump();
  EXPECT_FALSE(peer.closed());
  ASSERT_EQ(connection_list()->size(), 1u);
  EXPECT_EQ(connection_list()->front()->bitfield()->size_set(), chunks);
  EXPECT_EQ(network_log(), "");
}

// A bitfield after the first message counts as the haves of its new bits,
// and the messages after it are read on.
TEST_F(PeerConnectionTest, LateBitfieldCountsAsHaves) {
  start_download(false);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(wire_message(4, be32(1)) + wire_bitfield("\xa4") + wire_message(4, be32(4)));
  ASSERT_TRUE(run_until([&] { return connection_list()->front()->bitfield()->size_set() == 5; }));
  EXPECT_EQ(connection_list()->front()->chunks_done(), 5u);
  EXPECT_TRUE(connection_list()->front()->bitfield()->get(5));
  EXPECT_EQ(network_log(), "");
}

// A late bitfield longer than a read step arrives in several reads.
TEST_F(PeerConnectionTest, LongLateBitfieldIsReadAcrossReads) {
  m_torrent.name = "data";
  m_torrent.piece_length = 2048;
  m_torrent.single_size = 1000 * 2048;
  vandrel::Object* metainfo = new vandrel::Object(m_torrent.create(m_dir));
  m_dir.write("data", std::string(m_torrent.single_size, '\0'));
  start_metainfo(metainfo, m_dir.path());

  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, std::string(125, '\0'));
  std::string bits(125, '\xff');
  bits[0] = '\x7f';
  peer.send(wire_bitfield(bits) + wire_message(4, be32(0)));
  ASSERT_TRUE(run_until([&] { return connection_list()->front()->chunks_done() == 1000; }));
  EXPECT_FALSE(peer.closed());
}

// Piece data sent to a seed connection is a protocol error.
TEST_F(PeerConnectionTest, SeedRefusesPieceData) {
  start_download(true);
  m_download.set_connection_type(Download::CONNECTION_SEED);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(be32(9 + 4) + "\x07" + be32(0) + be32(0) + "data");
  EXPECT_TRUE(wait_closed(peer));
  EXPECT_EQ(network_log(), "127.0.0.1 -vd0C60-: Received a piece but the connection is strictly for seeding.\n");
}

// Piece data we did not request is read and dropped; an empty piece is
// logged.
TEST_F(PeerConnectionTest, UnrequestedPiecesAreSkipped) {
  start_download(false);
  watch_network_log();
  RawPeer peer(loopback::connect_to(m_port));
  connect(&peer, bits_none);
  peer.send(be32(9 + 5000) + "\x07" + be32(2) + be32(100) + std::string(5000, 'x') + be32(9) + "\x07" + be32(1) +
            be32(0) + wire_message(4, be32(3)));
  // The have after them shows they were consumed.
  ASSERT_TRUE(run_until([&] { return !connection_list()->empty() && connection_list()->front()->bitfield()->get(3); }));
  EXPECT_EQ(network_log(), "Received piece with length zero.\n");
  EXPECT_EQ(m_dir.read("data"), std::string(m_torrent.single_size, '\0'));
}
