// Initial seeding as raw peers on 127.0.0.x see it: a complete download
// that announces one chunk at a time with HAVE messages, offers a peer a
// new chunk once another peer announced its last one, and becomes a plain
// seed when the torrent no longer depends on it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bandwidth/resource_manager.h"
#include "protocol/handshake_support.h"
#include "protocol/initial_seeding.h"
#include "support/error_text.h"
#include "vandrel/download.h"
#include "vandrel/rate.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

// One raw peer and what it has been told since its handshake.
struct Leech {
  explicit Leech(int fd) : peer(fd) {}

  RawPeer peer;
  size_t at = 0;  // messages before this offset are in messages
  std::vector<std::string> messages;

  // The messages received so far, without the length prefixes.
  const std::vector<std::string>& read() {
    peer.pump();
    if (at == 0 && peer.received().size() >= 68)
      at = 68;
    if (at != 0)
      for (const std::string& m : take_wire_messages(peer.received(), &at))
        messages.push_back(m);
    return messages;
  }

  // The chunks announced to it with HAVE, in order, as digits.
  std::string haves() {
    std::string out;
    for (const std::string& m : read())
      if (m.size() == 5 && m[0] == 4)
        out += char('0' + wire_be32_at(m, 1));
    return out;
  }

  // The chunk of each piece message received, as digits.
  std::string pieces() {
    std::string out;
    for (const std::string& m : read())
      if (m.size() > 9 && m[0] == 7)
        out += char('0' + wire_be32_at(m, 1));
    return out;
  }

  // Acts on what arrived as a leech of whole 16 KiB chunks does: asks for
  // each chunk it is told of while unchoked, again after a choke, and, when
  // announce is set, announces each chunk it receives.
  void leech(bool announce) {
    for (; acted != read().size(); ++acted) {
      const std::string& m = messages[acted];
      if (m.size() == 1 && (m[0] == 0 || m[0] == 1)) {
        unchoked = m[0] == 1;
        asked.clear();
      } else if (m.size() == 5 && m[0] == 4) {
        told.insert(wire_be32_at(m, 1));
      } else if (m.size() > 9 && m[0] == 7) {
        got[wire_be32_at(m, 1)] = m.substr(9);
        if (announce)
          peer.send(wire_message(4, be32(wire_be32_at(m, 1))));
      }
    }
    for (uint32_t index : told)
      if (unchoked && !got.count(index) && asked.insert(index).second)
        peer.send(wire_message(6, be32(index) + be32(0) + be32(16384)));
  }

  size_t acted = 0;  // messages acted on by leech()
  bool unchoked = false;
  std::set<uint32_t> told, asked;
  std::map<uint32_t, std::string> got;
};

class InitialSeedingTest : public HandshakeTest {
protected:
  // A complete download of chunks chunks of 16 KiB, initial seeding.
  void start_initial_seed(uint32_t count) {
    m_torrent.name = "data";
    m_torrent.piece_length = 16384;
    m_torrent.single_size = count * 16384;
    ASSERT_NO_FATAL_FAILURE(check_metainfo(new vandrel::Object(m_torrent.create(m_dir)), m_dir.path()));
    m_download.set_connection_type(Download::CONNECTION_INITIAL_SEED);
    m_download.start();
    ASSERT_NE(main()->initial_seeding(), nullptr);
    listen();
  }

  // A peer from 127.0.0.n with the bitfield bits, interested, once its
  // connection is made.
  Leech* connect(uint32_t n, const std::string& bits) {
    const size_t before = connection_list()->size();
    m_leeches.emplace_back(new Leech(RawPeer::connect_from(INADDR_LOOPBACK + n, m_port)));
    Leech* leech = m_leeches.back().get();
    std::string id = peer_id;
    id.back() = char('0' + n);
    leech->peer.send(wire_handshake(info_hash(), id) + wire_bitfield(bits) + wire_message(2));
    EXPECT_TRUE(run_until([&] { return connection_list()->size() > before; }));
    return leech;
  }

  // Runs until the leech was told of count chunks, then a little longer.
  std::string haves_after(Leech* leech, size_t count) {
    run_until([&] { return leech->haves().size() >= count || leech->peer.closed(); });
    settle();
    return leech->haves();
  }

  // Runs until the leech, acting on what it is told and announcing what it
  // gets, has chunks chunks; false when it had not within 10 s.
  bool leech_has(Leech* leech, size_t chunks) {
    return run_until(
      [&] {
        leech->leech(true);
        return leech->got.size() >= chunks;
      },
      1000);
  }

  // A few passes with the leech acting on what it is told.
  void act(Leech* leech, bool announce) {
    for (int pass = 0; pass != 20; ++pass) {
      leech->leech(announce);
      run_pass(5);
    }
  }

  // Moves the clock past the time an offer may go unspread, and reviews.
  void expire_offers() {
    cachedTime = cachedTime + ulex::timer::from_seconds(InitialSeeding::offer_timeout);
    main()->initial_seeding()->review();
  }

  // What the leech received is the torrent's data.
  void expect_data(Leech* leech) {
    std::string data;
    for (auto& chunk : leech->got)
      data += chunk.second;
    EXPECT_TRUE(data == m_torrent.data);
  }

  std::vector<std::unique_ptr<Leech>> m_leeches;
};

std::string
request(uint32_t index, uint32_t offset = 0, uint32_t length = 16384) {
  return wire_message(6, be32(index) + be32(offset) + be32(length));
}

}  // namespace

// No bitfield but one HAVE; the next peer gets the next chunk; once the
// second peer announces the first one's chunk, the first peer gets a new
// chunk, and its requests for the chunk offered to the other are dropped.
TEST_F(InitialSeedingTest, OffersOneChunkAtATimeAndMovesOnWhenItSpread) {
  start_initial_seed(4);
  Leech* a = connect(2, std::string(1, '\0'));
  EXPECT_EQ(haves_after(a, 1), "0");
  EXPECT_EQ(a->read().front(), "") << "a keep-alive in place of the bitfield";
  EXPECT_EQ(a->read().size(), 3u) << "keep-alive, unchoke, one have";

  Leech* b = connect(3, std::string(1, '\0'));
  EXPECT_EQ(haves_after(b, 1), "1");
  EXPECT_EQ(a->haves(), "0") << "a holds its offer until it spreads";

  b->peer.send(wire_message(4, be32(0)));
  EXPECT_EQ(haves_after(a, 2), "02");

  a->peer.send(request(1) + request(2, 0, 1000));
  ASSERT_TRUE(run_until([&] { return !a->pieces().empty(); }));
  settle();
  EXPECT_EQ(a->pieces(), "2");
  EXPECT_EQ(a->read().back().substr(9), m_torrent.data.substr(2 * 16384, 1000));
  EXPECT_EQ(connection_list()->size(), 2u);
}

// A peer that drops its connection while it holds an offer is told of the
// same chunk when it comes back.
TEST_F(InitialSeedingTest, ReconnectingBlockedPeerIsToldAgain) {
  start_initial_seed(4);
  std::unique_ptr<Leech> first(new Leech(RawPeer::connect_from(INADDR_LOOPBACK + 2, m_port)));
  first->peer.send(wire_handshake(info_hash(), peer_id) + wire_bitfield(std::string(1, '\0')) + wire_message(2));
  EXPECT_EQ(haves_after(first.get(), 1), "0");
  first.reset();
  ASSERT_TRUE(run_until([&] { return connection_list()->empty(); }));
  ASSERT_NE(record(INADDR_LOOPBACK + 2), nullptr);
  EXPECT_TRUE(record(INADDR_LOOPBACK + 2)->is_blocked());

  Leech* again = connect(2, std::string(1, '\0'));
  EXPECT_EQ(haves_after(again, 1), "0");
}

// With one chunk left, already offered to one peer, the next peer is
// offered it too.
TEST_F(InitialSeedingTest, LastChunkIsOfferedToEveryPeer) {
  start_initial_seed(1);
  Leech* a = connect(2, std::string(1, '\0'));
  EXPECT_EQ(haves_after(a, 1), "0");
  Leech* b = connect(3, std::string(1, '\0'));
  EXPECT_EQ(haves_after(b, 1), "0");
  EXPECT_EQ(main()->initial_seeding()->chunks_left(), 1u);
}

// Two seeders among the peers: the next HAVE ends initial seeding, every
// connection is dropped once, and the download seeds normally, with a
// bitfield, from then on.
TEST_F(InitialSeedingTest, SecondSeederEndsInitialSeedingAtTheNextHave) {
  start_initial_seed(4);
  Leech* seeder1 = connect(2, "\xf0");
  Leech* seeder2 = connect(3, "\xf0");
  Leech* c = connect(4, std::string(1, '\0'));
  EXPECT_EQ(haves_after(c, 1), "0");
  EXPECT_EQ(connection_list()->size(), 3u);

  // Without the connection that saw it last among several, it is a fault.
  EXPECT_EQ(error_text<internal_error>([&] { main()->initial_seeding_done(nullptr); }),
            "DownloadMain::initial_seeding_done could not find current connection.");

  c->peer.send(wire_message(4, be32(1)));
  ASSERT_TRUE(run_until([&] { return connection_list()->empty(); }));
  EXPECT_TRUE(wait_closed(seeder1->peer));
  EXPECT_TRUE(wait_closed(seeder2->peer));
  EXPECT_TRUE(wait_closed(c->peer));
  EXPECT_EQ(main()->initial_seeding(), nullptr);
  EXPECT_EQ(m_download.connection_type(), Download::CONNECTION_SEED);
  EXPECT_EQ(error_text<internal_error>([&] { main()->initial_seeding_done(nullptr); }),
            "DownloadMain::initial_seeding_done called when not initial seeding.");

  Leech* d = connect(5, std::string(1, '\0'));
  ASSERT_TRUE(run_until([&] { return d->read().size() >= 1; }));
  EXPECT_EQ(d->read().front(), std::string("\x05\xf0", 2));
}

// A download that is not complete cannot start initial seeding: it seeds
// as a plain seed.
TEST_F(InitialSeedingTest, IncompleteDownloadDoesNotStartInitialSeeding) {
  m_torrent.name = "data";
  m_torrent.piece_length = 16384;
  m_torrent.single_size = 4 * 16384;
  vandrel::Object* metainfo = new vandrel::Object(m_torrent.create(m_dir));
  m_dir.write("data", std::string(m_torrent.single_size, '\0'));
  ASSERT_NO_FATAL_FAILURE(check_metainfo(metainfo, m_dir.path()));
  m_download.set_connection_type(Download::CONNECTION_INITIAL_SEED);

  EXPECT_FALSE(main()->start_initial_seeding());
  m_download.start();
  EXPECT_EQ(main()->initial_seeding(), nullptr);
  EXPECT_EQ(m_download.connection_type(), Download::CONNECTION_SEED);
}

// A peer that asks only for a chunk it was not offered is choked and waits
// at the back of the queue; the tick gives it its slot again.
TEST_F(InitialSeedingTest, PeerAskingOnlyForUnofferedChunksWaitsForTheNextTick) {
  start_initial_seed(4);
  Leech* a = connect(2, std::string(1, '\0'));
  Leech* b = connect(3, std::string(1, '\0'));
  EXPECT_EQ(haves_after(b, 1), "1");
  b->peer.send(wire_message(4, be32(0)));
  EXPECT_EQ(haves_after(a, 2), "02");

  const size_t told = a->read().size();
  a->peer.send(request(1));
  ASSERT_TRUE(run_until([&] { return a->read().size() > told; }));
  settle();
  EXPECT_EQ(a->read().back(), std::string(1, '\0')) << "choked";
  EXPECT_EQ(a->pieces(), "");
  EXPECT_EQ(m_download.peers_currently_unchoked(), 1u);
  EXPECT_EQ(m_download.peers_currently_interested(), 2u);

  manager->resource_manager()->receive_tick();
  ASSERT_TRUE(run_until([&] { return a->read().back() == std::string(1, '\1'); }));
  EXPECT_EQ(m_download.peers_currently_unchoked(), 2u);
}

// A peer that announces every chunk and leaves: the chunk it made look
// spread is offered to a leech that completes, whether the offer was held
// by that leech itself (and its requests are served still) or by a peer
// that never announces (the chunk is offered anew once the liar left, and
// the chunk that peer was offered next once its offer timed out).
class LyingPeerTest : public InitialSeedingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LyingPeerTest, ClaimsOfAPeerThatLeftDoNotCountAsSpread) {
  const bool silent_holder = GetParam();
  start_initial_seed(16);
  Leech* holder = connect(2, std::string(2, '\0'));
  EXPECT_EQ(haves_after(holder, 1), "0");

  Leech* liar = connect(3, std::string(2, '\0'));
  std::string all;
  for (uint32_t index = 0; index != 16; ++index)
    all += wire_message(4, be32(index));
  liar->peer.send(all);
  act(holder, !silent_holder);
  m_leeches.erase(m_leeches.begin() + 1);
  ASSERT_TRUE(run_until([&] { return connection_list()->size() == 1; }));

  Leech* good = holder;
  if (silent_holder) {
    good = connect(4, std::string(2, '\0'));
    ASSERT_TRUE(leech_has(good, 15)) << "has " << good->got.size() << " of 16 chunks";
    act(good, true);
    EXPECT_EQ(good->got.size(), 15u) << "the silent peer's next offer holds its chunk";
    expire_offers();
  }
  EXPECT_TRUE(leech_has(good, 16)) << "has " << good->got.size() << " of 16 chunks";
  expect_data(good);
}

INSTANTIATE_TEST_SUITE_P(OfferHeldBy, LyingPeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ASilentPeer" : "TheLeech";
                         });

// A peer that never announces a chunk is served the one it was offered and
// nothing else: not the next chunk, nor a chunk it asks for unoffered. A
// leech that announces what it gets completes beside it, the silent peer's
// chunk once that offer timed out.
TEST_F(InitialSeedingTest, SilentPeerIsServedOnlyTheChunkItWasOffered) {
  start_initial_seed(16);
  Leech* silent = connect(2, std::string(2, '\0'));
  EXPECT_EQ(haves_after(silent, 1), "0");
  ASSERT_TRUE(run_until([&] {
    silent->leech(false);
    return !silent->got.empty();
  }));
  silent->peer.send(request(5));

  Leech* good = connect(3, std::string(2, '\0'));
  ASSERT_TRUE(leech_has(good, 15)) << "has " << good->got.size() << " of 16 chunks";
  act(good, true);
  EXPECT_EQ(good->got.size(), 15u) << "the silent peer's offer holds its chunk";
  expire_offers();
  EXPECT_TRUE(leech_has(good, 16)) << "has " << good->got.size() << " of 16 chunks";
  expect_data(good);

  act(silent, false);
  EXPECT_EQ(silent->haves(), "0");
  EXPECT_EQ(silent->pieces(), "0");
  EXPECT_EQ(connection_list()->size(), 2u) << "the silent peer keeps its connection";
}

// A leech that got every chunk from the seed, and so counts as a seeder,
// holds them for the next leech: none is offered again while it may pass
// them on.
TEST_F(InitialSeedingTest, ChunksOfALeechThatCompletedAreNotOfferedAgain) {
  start_initial_seed(4);
  Leech* first = connect(2, std::string(1, '\0'));
  ASSERT_TRUE(leech_has(first, 4));
  Leech* next = connect(3, std::string(1, '\0'));
  act(next, true);
  EXPECT_EQ(next->haves(), "");
  EXPECT_EQ(m_download.up_rate()->total(), 4u * 16384);
}

// A peer that announces the chunk it was offered without fetching it
// earns no second offer by that.
TEST_F(InitialSeedingTest, AnnouncingAnOfferNotFetchedEarnsNoOther) {
  start_initial_seed(4);
  Leech* hollow = connect(2, std::string(1, '\0'));
  EXPECT_EQ(haves_after(hollow, 1), "0");
  hollow->peer.send(wire_message(4, be32(0)));
  settle();
  EXPECT_EQ(hollow->haves(), "0");
}

// With every upload slot taken, a peer that announced its chunk waits for
// it to spread; when it has not within the offer timeout, the peer gets
// its next chunk. A peer that never announced its chunk gets none.
TEST_F(InitialSeedingTest, OfferThatDoesNotSpreadTimesOut) {
  start_initial_seed(4);
  m_download.set_uploads_max(2);
  Leech* silent = connect(2, std::string(1, '\0'));
  Leech* good = connect(3, std::string(1, '\0'));
  ASSERT_TRUE(run_until([&] {
    silent->leech(false);
    good->leech(true);
    return silent->got.size() == 1 && good->got.size() == 1;
  }));
  settle();
  EXPECT_EQ(silent->haves(), "0");
  EXPECT_EQ(good->haves(), "1") << "no room for another offer";

  expire_offers();
  EXPECT_TRUE(run_until([&] { return good->haves().size() == 2; }));
  settle();
  EXPECT_EQ(silent->haves(), "0");
  EXPECT_EQ(good->haves().size(), 2u);
}
