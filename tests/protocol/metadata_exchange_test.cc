// The info dictionary over ut_metadata: a download added from a magnet
// link fetches it from a seeding library and becomes a normal download;
// raw peers of the test's own that lie about it are dropped; and a seed
// serves its dictionary only as far as it is public, in range and asked
// for at a modest pace.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "download/download_main.h"
#include "protocol/extension_wire.h"
#include "protocol/extensions.h"
#include "protocol/handshake_support.h"
#include "protocol/metadata_exchange.h"
#include "support/padded_torrent.h"
#include "support/seed_driver.h"
#include "vandrel/magnet.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/tracker.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;
using namespace handshake_test;
namespace wire = vandrel::extension_wire;

namespace {

// The ut_metadata id the raw peers give in their handshake.
constexpr uint8_t peer_metadata_id = 3;

std::string
bencoded(const Object& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

// A peer of the test's own that offers metadata of size bytes: it
// connects to the download, sends its handshake, the messages given (as a
// bitfield) and its extension handshake, notes each ut_metadata message we
// send, and answers as the test tells it.
class MetadataPeer {
public:
  MetadataPeer(uint32_t source, uint16_t port, const std::string& info_hash, int64_t size, const std::string& id,
               const std::string& messages)
      : m_raw(RawPeer::connect_from(source, port)) {
    m_raw.send(wire_handshake(info_hash, id, ext_reserved) + messages +
               ext_message(0, "d1:md11:ut_metadatai" + std::to_string(peer_metadata_id) + "ee13:metadata_sizei" +
                                std::to_string(size) + "ee"));
  }

  // Takes what arrived: our extension handshake, and the ut_metadata
  // messages in order.
  void pump() {
    m_raw.pump();
    if (m_at == 0 && m_raw.received().size() >= 68)
      m_at = 68;
    for (const std::string& m : take_wire_messages(m_raw.received(), &m_at)) {
      if (m.size() < 2 || m[0] != 20)
        continue;
      if (m[1] == 0)
        handshake = m.substr(2);
      else if (uint8_t(m[1]) == peer_metadata_id)
        messages.push_back(m.substr(2));
    }
  }

  // The pieces we asked for, in order, from the first unread message on.
  std::vector<uint32_t> take_requests() {
    std::vector<uint32_t> pieces;
    for (; m_read < messages.size(); ++m_read) {
      const wire::MetadataMessage m =
        wire::read_ut_metadata(messages[m_read].data(), uint32_t(messages[m_read].size()));
      if (m.type == wire::metadata_type::request)
        pieces.push_back(m.piece);
    }
    return pieces;
  }

  // Our messages carry our id for ut_metadata.
  void send_data(uint32_t piece, uint32_t total_size, const std::string& bytes) {
    m_raw.send(ext_message(wire::local_ut_metadata_id,
                           wire::write_metadata_data(piece, total_size, bytes.data(), uint32_t(bytes.size()))));
  }
  void send_reject(uint32_t piece) {
    m_raw.send(ext_message(wire::local_ut_metadata_id, wire::write_metadata_reject(piece)));
  }
  void send_raw(const std::string& bytes) { m_raw.send(bytes); }

  bool closed() const { return m_raw.closed(); }

  std::string handshake;              // our extension handshake's payload
  std::vector<std::string> messages;  // our ut_metadata payloads

private:
  RawPeer m_raw;
  size_t m_at = 0;
  size_t m_read = 0;
};

class MetadataExchangeTest : public HandshakeTest {
protected:
  void TearDown() override {
    m_peers.clear();
    HandshakeTest::TearDown();
  }

  // Adds and starts a download from a link of the metainfo's info hash,
  // with two trackers, and listens for peers.
  void add_magnet(const Object& metainfo) {
    MagnetLink link;
    link.info_hash = HashString::from_string(object_sha1(&metainfo.get_key("info")));
    link.name = "from a link";
    link.trackers = {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"};
    m_done = false;
    m_result.clear();
    m_download = download_add_magnet(link);
    m_download.signal_metadata_done([this](const std::string& message) {
      m_done = true;
      m_result = message;
    });
    m_download.signal_network_log([this](const std::string& line) { m_networkLog += line + "\n"; });
    m_download.start();
    if (m_port == 0)
      listen();
  }

  // Each peer has an id of its own.
  MetadataPeer* connect_peer(uint32_t source, int64_t size, const std::string& messages = "") {
    const std::string id = peer_id.substr(0, 18) + char('0' + m_peers.size() / 10) + char('0' + m_peers.size() % 10);
    m_peers.emplace_back(new MetadataPeer(source, m_port, info_hash(), size, id, messages));
    return m_peers.back().get();
  }

  // Passes until the peer has asked for n pieces in all, answering each
  // as answer says; false when they did not come.
  bool serve(MetadataPeer* peer, size_t n, const std::function<void(uint32_t)>& answer) {
    size_t asked = 0;
    run_until([&] {
      peer->pump();
      for (uint32_t piece : peer->take_requests()) {
        asked++;
        answer(piece);
      }
      return asked >= n || peer->closed();
    });
    return asked >= n;
  }

  bool wait_closed(MetadataPeer* peer) {
    return run_until([&] {
      peer->pump();
      return peer->closed();
    });
  }

  std::vector<std::unique_ptr<MetadataPeer>> m_peers;
  bool m_done = false;
  std::string m_result;
  std::string m_networkLog;
};

// Each file of the download: path, size, padding or not.
std::vector<std::string>
file_layout(Download download) {
  std::vector<std::string> out;
  for (const File* file : *download.file_list())
    out.push_back(file->path()->as_string() + " " + std::to_string(file->size_bytes()) +
                  (file->is_padding() ? " padding" : ""));
  return out;
}

// The piece of the dictionary's bytes.
std::string
piece_of(const std::string& bytes, uint32_t piece) {
  return bytes.substr(size_t(piece) * wire::metadata_piece_size, wire::metadata_piece_size);
}

}  // namespace

TEST_F(MetadataExchangeTest, AMagnetDownloadFetchesTheMetadataFromASeedAndCompletes) {
  // 1024 chunks: the dictionary's piece hashes make two pieces of metadata.
  ASSERT_EQ(::mkdir((m_dir / "leech").c_str(), 0755), 0);
  m_torrent.name = "data";
  m_torrent.piece_length = 4096;
  m_torrent.single_size = 1024 * 4096 - 1000;
  Object metainfo = m_torrent.create(m_dir);
  const std::string info_bytes = bencoded(metainfo.get_key("info"));
  ASSERT_EQ(wire::metadata_pieces(info_bytes.size()), 2u);
  {
    std::ofstream file(m_dir / "t.torrent", std::ios::binary);
    file << metainfo;
  }
  SeedDriver seed(m_dir / "t.torrent", m_dir.path(), m_dir / "seed.out");
  ASSERT_TRUE(run_until([&] { return SeedDriver::ready_port(m_dir.read("seed.out")) != 0; }, 1000))
    << m_dir.read("seed.out");

  add_magnet(metainfo);
  EXPECT_FALSE(m_download.has_metadata());
  EXPECT_EQ(m_download.name(), "from a link");
  EXPECT_TRUE(m_download.is_active());
  add_peer(SeedDriver::ready_port(m_dir.read("seed.out")));

  ASSERT_TRUE(run_until([&] { return m_done; }, 1000)) << m_networkLog << m_dir.read("seed.out");
  EXPECT_EQ(m_result, "");
  EXPECT_TRUE(m_download.has_metadata());
  EXPECT_FALSE(m_download.is_active());
  EXPECT_EQ(m_download.name(), "data");
  EXPECT_EQ(bencoded(m_download.bencode()->get_key("info")), info_bytes);
  // The link's trackers, one group each, and no second copy of them.
  EXPECT_EQ(bencoded(m_download.bencode()->get_key("announce-list")),
            "ll20:http://127.0.0.1:1/ael20:http://127.0.0.1:1/bee");
  std::vector<std::string> urls;
  for (const Tracker* tracker : *m_download.tracker_list())
    urls.push_back(std::to_string(tracker->group()) + " " + tracker->url());
  EXPECT_EQ(urls, (std::vector<std::string>{"0 http://127.0.0.1:1/a", "1 http://127.0.0.1:1/b"}));

  // From here on, as a download added from the file.
  ASSERT_NO_FATAL_FAILURE(check_download(m_dir / "leech"));
  ASSERT_TRUE(complete_download(2000)) << m_networkLog << m_dir.read("seed.out");
  EXPECT_EQ(m_dir.read("leech/data"), m_torrent.data);
}

// Peers that lie about the metadata, each against a download of its own.
TEST_F(MetadataExchangeTest, PeersThatLieAboutTheMetadataAreDropped) {
  // A valid torrent of 5000 chunks whose dictionary takes 7 pieces, the
  // last one short; its data is never needed.
  Object metainfo = Object::create_map();
  Object& info = metainfo.insert_key("info", Object::create_map());
  info.insert_key("length", int64_t(5000) * 16384);
  info.insert_key("name", std::string("lies"));
  info.insert_key("piece length", int64_t(16384));
  info.insert_key("pieces", random_bytes(5000 * 20, 7));
  const std::string bytes = bencoded(info);
  const uint32_t size = uint32_t(bytes.size());
  const uint32_t pieces = wire::metadata_pieces(size);
  ASSERT_EQ(pieces, 7u);

  struct Case {
    const char* name;
    int64_t announced;
    // What the peer answers to each request; given the peer and the piece.
    std::function<void(MetadataPeer*, uint32_t)> answer;
    const char* logged;  // why the peer is dropped; null: it stays
  };
  std::string corrupt = bytes;
  for (char& c : corrupt)
    c = char(~c);
  const std::vector<Case> cases = {
    {"100 MiB announced", int64_t(100) << 20, nullptr, "above the limit"},
    {"a piece never asked for", size, [&](MetadataPeer* p, uint32_t) { p->send_data(6, size, piece_of(bytes, 6)); },
     "not asked for"},
    {"a piece of the wrong length", size,
     [&](MetadataPeer* p, uint32_t piece) { p->send_data(piece, size, piece_of(bytes, piece) + "x"); }, "wrong length"},
    {"the wrong total size", size,
     [&](MetadataPeer* p, uint32_t piece) { p->send_data(piece, size + 1, piece_of(bytes, piece)); }, "wrong length"},
    {"a reject for every piece", size, [&](MetadataPeer* p, uint32_t piece) { p->send_reject(piece); }, nullptr},
    {"no answer", size, [&](MetadataPeer*, uint32_t) {}, nullptr},
    {"data that fails the hash", size,
     [&](MetadataPeer* p, uint32_t piece) { p->send_data(piece, size, piece_of(corrupt, piece)); }, "failed its hash"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_networkLog.clear();
    add_magnet(metainfo);
    // A bitfield and a have of chunks we cannot know yet come first.
    MetadataPeer* liar =
      connect_peer(0x7f000002, c.announced, wire_bitfield(std::string(625, '\xff')) + wire_message(4, be32(4999)));

    if (c.answer == nullptr) {
      EXPECT_TRUE(wait_closed(liar));
      EXPECT_TRUE(liar->take_requests().empty());
    } else if (c.logged != nullptr) {
      // Answered until it is dropped.
      serve(liar, pieces, [&](uint32_t piece) { c.answer(liar, piece); });
      EXPECT_TRUE(wait_closed(liar));
    } else if (std::string(c.name) == "no answer") {
      EXPECT_TRUE(serve(liar, MetadataExchange::max_asked_per_peer, [](uint32_t) {}));
    } else {
      // Every piece asked once, and after the rejects never again.
      std::vector<uint32_t> asked;
      EXPECT_TRUE(serve(liar, pieces, [&](uint32_t piece) {
        asked.push_back(piece);
        c.answer(liar, piece);
      }));
      settle();
      liar->pump();
      EXPECT_TRUE(liar->take_requests().empty());
      EXPECT_EQ(std::set<uint32_t>(asked.begin(), asked.end()).size(), size_t(pieces));
      EXPECT_FALSE(liar->closed());
    }
    if (c.logged != nullptr) {
      EXPECT_NE(m_networkLog.find(c.logged), std::string::npos) << m_networkLog;
    }
    EXPECT_FALSE(m_done);

    // An honest peer from elsewhere gives what the liar did not.
    // What the silent one holds comes its way once the requests time out.
    MetadataPeer* honest = connect_peer(0x7f000003, size, wire_message(4, be32(12)) + wire_bitfield("\x80"));
    const auto give = [&](uint32_t piece) { honest->send_data(piece, size, piece_of(bytes, piece)); };
    const uint32_t held = std::string(c.name) == "no answer" ? MetadataExchange::max_asked_per_peer : 0;
    EXPECT_TRUE(serve(honest, pieces - held, give));
    if (held != 0) {
      EXPECT_TRUE(run_until([&] { return main()->metadata_exchange()->received_pieces() == pieces - held; }));
      cachedTime = cachedTime + ulex::timer::from_seconds(MetadataExchange::request_timeout + 1);
      main()->metadata_exchange()->check_timeouts();
      EXPECT_TRUE(serve(honest, held, give));
      liar->pump();
      EXPECT_TRUE(liar->take_requests().empty());
    }
    EXPECT_TRUE(run_until([&] { return m_done; })) << m_networkLog;
    EXPECT_EQ(m_result, "");
    EXPECT_TRUE(m_download.has_metadata());

    download_remove(m_download);
    m_peers.clear();
  }
}

// A fetch must not stall on what a peer once refused: the only peer is
// asked again after the hold, and a size announced by a peer that gives
// nothing gives way to another peer's.
TEST_F(MetadataExchangeTest, RefusalsAndAStalledSizeDoNotEndTheFetch) {
  Object metainfo = Object::create_map();
  Object& info = metainfo.insert_key("info", Object::create_map());
  info.insert_key("length", int64_t(3000) * 16384);
  info.insert_key("name", std::string("again"));
  info.insert_key("piece length", int64_t(16384));
  info.insert_key("pieces", random_bytes(3000 * 20, 9));
  const std::string bytes = bencoded(info);
  const uint32_t size = uint32_t(bytes.size());
  const uint32_t pieces = wire::metadata_pieces(size);

  struct Case {
    const char* name;
    int64_t first_size;  // what the first peer announces; it rejects everything
    bool second_peer;    // an honest peer that announces the true size
    int32_t wait;        // seconds the clock moves on before the next check
  };
  const std::vector<Case> cases = {
    {"the only peer refused every piece once", size, false, MetadataExchange::refusal_hold + 1},
    {"the first size is a lie", size - 1, true, MetadataExchange::stall_limit + 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_magnet(metainfo);
    MetadataPeer* first = connect_peer(0x7f000002, c.first_size);
    MetadataPeer* honest = c.second_peer ? connect_peer(0x7f000003, size) : first;
    const uint32_t first_pieces = wire::metadata_pieces(uint32_t(c.first_size));
    EXPECT_TRUE(serve(first, first_pieces, [&](uint32_t piece) { first->send_reject(piece); }));
    settle();
    honest->pump();
    EXPECT_TRUE(honest->take_requests().empty());

    cachedTime = cachedTime + ulex::timer::from_seconds(c.wait);
    main()->metadata_exchange()->check_timeouts();
    EXPECT_TRUE(serve(honest, pieces, [&](uint32_t piece) {
      honest->send_data(piece, size, piece_of(bytes, piece));
    }));
    EXPECT_TRUE(run_until([&] { return m_done; })) << m_networkLog;
    EXPECT_EQ(m_result, "");

    download_remove(m_download);
    m_peers.clear();
  }
}

// A seed serves its dictionary in pieces, rejects a piece out of range and
// a peer that asks too fast; a private one offers and serves nothing.
TEST_F(MetadataExchangeTest, ASeedServesItsPublicMetadataAtAPace) {
  struct Case {
    const char* name;
    bool is_private;
    uint32_t requests;  // of piece 0, all at once
    uint32_t served;    // answered with data; the rest are rejected
  };
  const std::vector<Case> cases = {
    {"public", false, 1, 1},
    {"public, asked too fast", false, 40, ProtocolExtension::metadata_request_burst},
    {"private", true, 3, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_torrent.name = "data";
    m_torrent.single_size = 5 * 16384 + 1000;
    Object* metainfo = new Object(m_torrent.create(m_dir));
    if (c.is_private)
      metainfo->get_key("info").insert_key("private", int64_t(1));
    const std::string bytes = bencoded(metainfo->get_key("info"));
    start_metainfo(metainfo, m_dir.path());

    MetadataPeer* peer = connect_peer(0x7f000002, 0);
    ASSERT_TRUE(run_until([&] {
      peer->pump();
      return !peer->handshake.empty();
    }));
    EXPECT_EQ(peer->handshake.find("13:metadata_size") == std::string::npos, c.is_private) << peer->handshake;
    if (!c.is_private) {
      EXPECT_NE(peer->handshake.find("13:metadata_sizei" + std::to_string(bytes.size()) + "e"), std::string::npos);
    }

    // Piece 0 as often as the case says, and piece 1, out of range, in one
    // go; the clock stands still meanwhile, so that the pace allows the
    // burst alone.
    std::string requests;
    for (uint32_t i = 0; i != c.requests; ++i)
      requests += ext_message(wire::local_ut_metadata_id, wire::write_metadata_request(0));
    peer->send_raw(requests + ext_message(wire::local_ut_metadata_id, wire::write_metadata_request(1)));
    for (int i = 0; i < 300 && peer->messages.size() < c.requests + 1 && !peer->closed(); ++i) {
      poll_pass();
      peer->pump();
    }
    ASSERT_EQ(peer->messages.size(), c.requests + 1);

    const std::string data = wire::write_metadata_data(0, uint32_t(bytes.size()), bytes.data(), uint32_t(bytes.size()));
    const std::string reject = wire::write_metadata_reject(0);
    uint32_t served = 0;
    for (uint32_t i = 0; i != c.requests; ++i) {
      served += peer->messages[i] == data;
      EXPECT_TRUE(peer->messages[i] == data || peer->messages[i] == reject) << peer->messages[i].substr(0, 60);
    }
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(peer->messages.back(), wire::write_metadata_reject(1));

    download_remove(m_download);
    m_peers.clear();
  }
}

// A dictionary that matches the hash but is no torrent a file could give
// is reported with the error a torrent file gets, and the download stays
// as it was, stopped.
TEST_F(MetadataExchangeTest, MetadataThatIsNoValidTorrentIsReported) {
  Object metainfo = Object::create_map();
  Object& info = metainfo.insert_key("info", Object::create_map());
  info.insert_key("length", int64_t(16384));
  info.insert_key("name", std::string(".."));
  info.insert_key("piece length", int64_t(16384));
  info.insert_key("pieces", std::string(20, 'x'));
  const std::string bytes = bencoded(info);

  add_magnet(metainfo);
  MetadataPeer* peer = connect_peer(0x7f000002, bytes.size());
  EXPECT_TRUE(serve(peer, 1, [&](uint32_t piece) { peer->send_data(piece, uint32_t(bytes.size()), bytes); }));
  ASSERT_TRUE(run_until([&] { return m_done; }));
  EXPECT_EQ(m_result, "Bad torrent file, \"name\" is an invalid path name.");
  EXPECT_FALSE(m_download.has_metadata());
  EXPECT_FALSE(m_download.is_active());
  EXPECT_EQ(m_download.bencode(), nullptr);
  EXPECT_EQ(m_download.name(), "from a link");
  EXPECT_TRUE(m_download.file_list()->empty());
}

// The slot may remove the download it is told of.
TEST_F(MetadataExchangeTest, TheDoneSlotMayRemoveTheDownload) {
  Object metainfo = Object::create_map();
  Object& info = metainfo.insert_key("info", Object::create_map());
  info.insert_key("length", int64_t(16384));
  info.insert_key("name", std::string("gone"));
  info.insert_key("piece length", int64_t(16384));
  info.insert_key("pieces", std::string(20, 'x'));
  const std::string bytes = bencoded(info);

  add_magnet(metainfo);
  m_download.signal_metadata_done([this](const std::string&) { download_remove(m_download); });
  MetadataPeer* peer = connect_peer(0x7f000002, bytes.size());
  EXPECT_TRUE(serve(peer, 1, [&](uint32_t piece) { peer->send_data(piece, uint32_t(bytes.size()), bytes); }));
  ASSERT_TRUE(run_until([&] { return m_done; }));
  settle();
  DownloadList left;
  download_list(left);
  EXPECT_TRUE(left.empty());
}

// Padded and hybrid torrents from their metadata are the downloads their
// files give: the same files, padding and piece hashes.
TEST_F(MetadataExchangeTest, PaddedTorrentsFromTheirMetadataAreThoseOfTheirFiles) {
  for (const PaddedLayout& layout : padded_layouts()) {
    SCOPED_TRACE(layout.label);
    PaddedTorrent torrent = layout.torrent(layout.label);
    Object metainfo = torrent.create(m_dir);
    const std::string bytes = bencoded(metainfo.get_key("info"));
    Download from_file = download_add(new Object(metainfo));
    const std::vector<std::string> expected = file_layout(from_file);
    const uint32_t chunks = from_file.file_list()->size_chunks();
    download_remove(from_file);

    add_magnet(metainfo);
    MetadataPeer* peer = connect_peer(0x7f000002, bytes.size());
    EXPECT_TRUE(serve(peer, wire::metadata_pieces(bytes.size()),
                      [&](uint32_t piece) { peer->send_data(piece, uint32_t(bytes.size()), piece_of(bytes, piece)); }));
    ASSERT_TRUE(run_until([&] { return m_done; }));
    EXPECT_EQ(m_result, "");
    EXPECT_EQ(file_layout(m_download), expected);
    EXPECT_EQ(m_download.file_list()->size_chunks(), chunks);
    EXPECT_EQ(m_download.ptr()->complete_hash(), metainfo.get_key("info").get_key_string("pieces"));
    download_remove(m_download);
    m_peers.clear();
  }
}
