// Our requests against raw seeds that behave as real ones do: answering
// out of order, or dropping a request without a word. Every block is asked
// for once, and a dropped request is cancelled and asked for again.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "download/download_main.h"
#include "protocol/handshake_support.h"
#include "protocol/peer_connection_base.h"
#include "protocol/wire_seed.h"
#include "vandrel/download.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

constexpr uint32_t piece_length = 256 << 10;
constexpr uint32_t pieces = 12;

typedef std::tuple<uint32_t, uint32_t, uint32_t> Request;  // index, offset, length

class PeerRequestsTest : public HandshakeTest {
protected:
  // Starts an empty download of 12 chunks of 16 blocks, and a raw seed
  // connected to it; the test unchokes us.
  void SetUp() override {
    HandshakeTest::SetUp();
    m_torrent.name = "data";
    m_torrent.piece_length = piece_length;
    m_torrent.single_size = size_t(pieces) * piece_length;
    vandrel::Object* metainfo = new vandrel::Object(m_torrent.create(m_dir));
    m_dir.write("data", std::string(m_torrent.single_size, '\0'));
    start_metainfo(metainfo, m_dir.path());
    m_download.signal_download_done([this] { m_done = true; });

    m_peer.reset(new RawPeer(loopback::connect_to(m_port)));
    m_peer->send(wire_handshake(info_hash(), peer_id) + wire_bitfield(std::string("\xff\xf0", 2)));
    ASSERT_TRUE(run_until_logged(2));
  }

  void TearDown() override {
    m_peer.reset();
    HandshakeTest::TearDown();
  }

  // Takes the messages that arrived since the last call in order, as a
  // seed does: a request joins the pending ones, a cancel takes its
  // request out of them (and is noted in cancels).
  void take(std::vector<Request>* pending, std::vector<Request>* cancels) {
    m_peer->pump();
    if (m_at == 0 && m_peer->received().size() >= 68)
      m_at = 68;
    for (const std::string& m : take_wire_messages(m_peer->received(), &m_at)) {
      if (m.size() != 13 || (m[0] != 6 && m[0] != 8))
        continue;
      Request r(wire_be32_at(m, 1), wire_be32_at(m, 5), wire_be32_at(m, 9));
      (m[0] == 6 ? m_requested : m_cancelled)[r]++;
      if (m[0] == 6) {
        pending->push_back(r);
      } else {
        cancels->push_back(r);
        pending->erase(std::remove(pending->begin(), pending->end(), r), pending->end());
      }
    }
  }

  void answer(const Request& r) {
    auto [index, offset, length] = r;
    m_peer->send(be32(9 + length) + "\x07" + be32(index) + be32(offset) +
                 m_torrent.data.substr(size_t(index) * piece_length + offset, length));
  }

  // Blocks requested more than once.
  std::vector<Request> repeated() const {
    std::vector<Request> out;
    for (const auto& [request, count] : m_requested)
      if (count > 1)
        out.push_back(request);
    return out;
  }

  std::unique_ptr<RawPeer> m_peer;
  size_t m_at = 0;
  bool m_done = false;
  std::map<Request, int> m_requested;
  std::map<Request, int> m_cancelled;
};

// A seed that reads from disk in parallel answers out of order: here the
// newest requests first, and the oldest of each batch only after the next
// batch. Nothing is asked for twice, and the download completes.
TEST_F(PeerRequestsTest, AnswersOutOfOrderAskForEachBlockOnce) {
  m_peer->send(wire_message(1));
  std::vector<Request> pending, cancels, late;
  ASSERT_TRUE(run_until(
    [&] {
      take(&pending, &cancels);
      const bool idle = m_peer->received().size() == m_at;
      if (pending.size() >= 4 || (idle && !pending.empty())) {
        std::for_each(pending.rbegin(), pending.rend() - 1, [&](const Request& r) { answer(r); });
        std::for_each(late.begin(), late.end(), [&](const Request& r) { answer(r); });
        late.assign(1, pending.front());
        pending.clear();
      } else if (idle && !late.empty()) {
        answer(late.front());
        late.clear();
      }
      return m_done || m_peer->closed();
    },
    3000));

  EXPECT_TRUE(m_done);
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);
  EXPECT_EQ(m_requested.size(), size_t(pieces) * piece_length / 16384);
  EXPECT_TRUE(repeated().empty()) << repeated().size() << " blocks asked for again";
  EXPECT_TRUE(cancels.empty());
}

// A seed that drops one request silently answers every other: once the
// transfer check has seen it passed over twice, it is cancelled and asked
// for again (the cancel first, so that the seed keeps the new request),
// and the download completes instead of stalling at its end.
TEST_F(PeerRequestsTest, ADroppedRequestIsCancelledAndAskedForAgain) {
  m_peer->send(wire_message(1));
  const Request dropped(3, 16384, 16384);
  std::vector<Request> pending, cancels;
  bool dropped_once = false;
  auto serve = [&] {
    take(&pending, &cancels);
    for (const Request& r : pending) {
      if (r == dropped && !dropped_once)
        dropped_once = true;
      else
        answer(r);
    }
    pending.clear();
    return m_done || m_peer->closed();
  };

  // Everything but the dropped block arrives; then the download waits.
  run_until([&] { return serve() || m_download.bytes_done() == m_torrent.single_size - 16384; }, 3000);
  ASSERT_TRUE(dropped_once);
  ASSERT_FALSE(m_done);
  settle();
  serve();
  EXPECT_EQ(m_requested[dropped], 1);

  main()->receive_transfer_check();
  main()->receive_transfer_check();
  ASSERT_TRUE(run_until(serve, 1000));

  EXPECT_TRUE(m_done);
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);
  EXPECT_EQ(m_cancelled[dropped], 1);
  EXPECT_EQ(m_requested[dropped], 2);
  EXPECT_EQ(repeated(), std::vector<Request>{dropped});
}

// A seed that chokes us drops every request we made, and those that reach
// it while we are choked; here it unchokes us again once we have gone
// quiet, as a seed does that rotates its slots. It is the only peer, so the
// blocks it dropped must be asked of it again: the download completes, each
// dropped block requested twice and no other.
TEST_F(PeerRequestsTest, ASeedThatChokesAndUnchokesMidPieceIsAskedAgainForWhatItDropped) {
  m_peer->send(wire_message(1));
  const Request trigger(3, 16384, 16384);
  std::vector<Request> pending, cancels, dropped;
  enum { serving, choked, unchoked } state = serving;
  int quiet = 0;  // passes without a request while choked
  ASSERT_TRUE(run_until(
    [&] {
      take(&pending, &cancels);
      if (state == serving && std::find(pending.begin(), pending.end(), trigger) != pending.end()) {
        m_peer->send(wire_message(0));
        state = choked;
      }
      if (state == choked) {
        quiet = pending.empty() ? quiet + 1 : 0;
        dropped.insert(dropped.end(), pending.begin(), pending.end());
        if (quiet == 20) {
          m_peer->send(wire_message(1));
          state = unchoked;
        }
      } else {
        std::for_each(pending.begin(), pending.end(), [&](const Request& r) { answer(r); });
      }
      pending.clear();
      return m_done || m_peer->closed();
    },
    3000));

  EXPECT_TRUE(m_done);
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(repeated(), dropped);
  for (const Request& r : dropped)
    EXPECT_EQ(m_requested[r], 2);
}

// Requests wait for room in the write buffer, here taken by cancels when
// the seed unchokes us; they go out at the next write. That no block was
// requested then does not end our interest in a seed that has every chunk
// we lack, though none is in transfer yet.
TEST_F(PeerRequestsTest, RequestsHeldBackByAFullWriteBufferGoOutAtTheNextWrite) {
  ASSERT_TRUE(run_until([&] {
    m_peer->pump();
    return m_peer->received().find(wire_message(2), 68) != std::string::npos;
  }));
  auto* connection = static_cast<PeerConnectionBase*>(connection_list()->front());
  for (uint32_t i = 0; i != 64; ++i)
    connection->peer_chunks()->cancel_queue()->push_back(Piece(pieces - 1, i % 16 * 16384, 16384));
  m_peer->send(wire_message(1));

  std::vector<Request> pending, cancels;
  ASSERT_TRUE(run_until(
    [&] {
      take(&pending, &cancels);
      std::for_each(pending.begin(), pending.end(), [&](const Request& r) { answer(r); });
      pending.clear();
      return m_done || m_peer->closed();
    },
    3000));

  EXPECT_TRUE(m_done);
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);
  EXPECT_EQ(cancels.size(), 64u);
  EXPECT_TRUE(repeated().empty()) << repeated().size() << " blocks asked for again";
}

// In the endgame another peer brings the blocks we asked of a slow seed,
// and the seed is sent cancels for them, which it honours: it never
// answers them. They must not hold the seed's pipe: the chunk that only
// the seed has is asked of it at once, not after its silence has lasted
// the request time-out.
TEST_F(PeerRequestsTest, RequestsCancelledInTheEndgameLeaveThePipeToNewOnes) {
  m_peer->send(wire_message(1));
  std::vector<Request> held, cancels;
  run_until([&] {
    take(&held, &cancels);
    return held.size() >= 2;
  });
  settle();
  take(&held, &cancels);
  ASSERT_EQ(held.size(), 2u) << "the pipe of a peer that sent nothing yet";

  // The other peer has every chunk but the one after the seed's first.
  std::vector<uint32_t> others;
  for (uint32_t index = 0; index != pieces; ++index)
    if (index != (std::get<0>(held.front()) + 1) % pieces)
      others.push_back(index);
  WireSeed other(
    INADDR_LOOPBACK + 1, m_port, info_hash(), chunk_bits(pieces, others), m_torrent.data, piece_length,
    [](const Piece&) { return WireSeed::answer_right; }, "-vd0C60-remotepeer02");

  // The seed answers everything but what it held.
  std::vector<Request> pending;
  auto serve = [&] {
    other.pump();
    take(&pending, &cancels);
    std::for_each(pending.begin(), pending.end(), [&](const Request& r) { answer(r); });
    pending.clear();
    return m_done || m_peer->closed();
  };
  ASSERT_TRUE(run_until([&] { return serve() || cancels.size() >= held.size(); }, 3000));
  std::sort(cancels.begin(), cancels.end());
  std::sort(held.begin(), held.end());
  ASSERT_EQ(cancels, held);

  // Far fewer passes than the seconds of the time-out would take.
  ASSERT_TRUE(run_until(serve, 500));
  EXPECT_EQ(m_dir.read("data"), m_torrent.data);
}

// A peer with nothing we lack loses our interest; the seed we ask for a
// chunk leaves before it sent any of it; then the peer announces that
// chunk. Though in transfer, and so not among the chunks to start, it is
// one to ask of the peer: we become interested and fetch it from the peer.
TEST_F(PeerRequestsTest, AHaveOfAChunkInTransferWinsBackOurInterest) {
  WireSeed other(
    INADDR_LOOPBACK + 1, m_port, info_hash(), chunk_bits(pieces, {}), m_torrent.data, piece_length,
    [](const Piece&) { return WireSeed::answer_right; }, "-vd0C60-remotepeer02");
  run_until([&] {
    other.pump();
    return connection_list()->size() == 2;
  });
  settle();
  ASSERT_EQ(connection_list()->size(), 2u);

  m_peer->send(wire_message(1));
  std::vector<Request> held, cancels;
  ASSERT_TRUE(run_until([&] {
    take(&held, &cancels);
    return !held.empty();
  }));
  const uint32_t index = std::get<0>(held.front());
  m_peer.reset();
  settle();

  other.send(wire_message(4, be32(index)));
  ASSERT_TRUE(run_until(
    [&] {
      other.pump();
      return m_download.bytes_done() >= piece_length;
    },
    500));
  EXPECT_EQ(m_dir.read("data").substr(size_t(index) * piece_length, piece_length),
            m_torrent.data.substr(size_t(index) * piece_length, piece_length));
}

}  // namespace
