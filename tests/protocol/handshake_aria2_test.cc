// Handshakes with a real peer: Debian's aria2c on 127.0.0.1, over a
// torrent made by mktorrent. Our side connects out to an aria2c seed, and
// an aria2c leech that learns our address from a tracker played by the
// test connects in (first with an encrypted handshake, which we refuse,
// then in plaintext).

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>

#include "protocol/handshake_support.h"
#include "support/aria2.h"
#include "support/run_program.h"
#include "vandrel/bitfield.h"
#include "vandrel/client_info.h"
#include "vandrel/client_list.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

using namespace vandrel;
using namespace handshake_test;

namespace {

constexpr uint32_t data_size = 100000;  // 4 chunks of 32 KiB

// An HTTP tracker that answers every announce with one peer.
class OnePeerTracker {
public:
  explicit OnePeerTracker(uint16_t peer_port) {
    std::string peers = std::string("\x7f\x00\x00\x01", 4) + std::string{char(peer_port >> 8), char(peer_port)};
    m_body = "d8:intervali1800e5:peers6:" + peers + "e";
  }

  uint16_t port() const { return m_listener.port(); }
  int announces() const { return m_announces; }

  // Accepts, reads and answers what has arrived.
  void pump() {
    while (loopback::wait_for(m_listener.fd, POLLIN, 0))
      m_clients.emplace_back(new RawPeer(::accept(m_listener.fd, nullptr, nullptr)));

    for (auto itr = m_clients.begin(); itr != m_clients.end();) {
      (*itr)->pump();
      if ((*itr)->received().find("\r\n\r\n") == std::string::npos) {
        ++itr;
        continue;
      }
      (*itr)->send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\n\r\n" + m_body);
      m_announces++;
      itr = m_clients.erase(itr);
    }
  }

private:
  loopback::Listener m_listener;
  std::string m_body;
  std::vector<std::unique_ptr<RawPeer>> m_clients;
  int m_announces = 0;
};

class Aria2HandshakeTest : public HandshakeTest {
protected:
  // Random data in seed/data.bin and a torrent of it with 32 KiB pieces.
  void make_torrent(const std::string& announce) {
    ASSERT_EQ(::mkdir((m_dir / "seed").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m_dir / "empty").c_str(), 0755), 0);
    std::string data(data_size, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char((i * 7919) >> 3);
    m_dir.write("seed/data.bin", data);

    RunResult made =
      run_program({"mktorrent", "-a", announce, "-l", "15", "-o", m_dir / "t.torrent", m_dir / "seed/data.bin"},
                  m_dir / "mktorrent.out", m_dir / "mktorrent.err");
    ASSERT_EQ(made.status, 0) << made.err;
  }

  Object* read_torrent() {
    std::ifstream input(m_dir / "t.torrent", std::ios::binary);
    Object* metainfo = new Object;
    input >> *metainfo;
    return metainfo;
  }

  bool run_for(const std::function<bool()>& done, int seconds) { return run_until(done, seconds * 100); }

  std::string aria2_log() { return m_dir.read("aria2c.log"); }
};

// The client table's reading of the peer's id.
std::string
client_of(const PeerInfo* info) {
  const ClientInfo& c = info->client_info();
  return std::to_string(c.type()) + " " + c.short_description();
}

}  // namespace

TEST_F(Aria2HandshakeTest, OurHandshakeIsAcceptedByAnAria2Seed) {
  // aria2c on an address of our own, its tracker one where nothing listens.
  const loopback::OwnHost own;
  const uint16_t aria2_port = own.port(0);
  make_torrent("http://" + own.endpoint(1) + "/announce");
  Aria2Options options;
  options.address = own.address;
  Aria2 seed(m_dir / "t.torrent", m_dir / "seed", aria2_port, true, m_dir, options);
  ASSERT_TRUE(run_for([&] { return is_listening(aria2_port, own.host); }, 10)) << aria2_log();

  start_metainfo(read_torrent(), m_dir / "empty");
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 0u);
  add_peer(aria2_port, own.host);

  ASSERT_TRUE(run_for([&] { return m_log.size() >= 2; }, 10)) << aria2_log();
  EXPECT_EQ(m_log, (Log{{outgoing, ce_none, true}, {success, ce_none, true}})) << aria2_log();

  ASSERT_EQ(connection_list()->size(), 1u);
  const Peer* peer = connection_list()->front();
  EXPECT_EQ(peer->peer_info()->id().str().substr(0, 3), "A2-");
  EXPECT_EQ(client_of(peer->peer_info()), "0 Unknown");
  EXPECT_EQ(peer->bitfield()->size_bits(), 4u);
  EXPECT_TRUE(peer->bitfield()->is_all_set());
  // aria2c speaks the extension protocol; we do not claim to yet.
  EXPECT_TRUE(peer->peer_info()->options()[5] & 0x10);
}

TEST_F(Aria2HandshakeTest, AnAria2LeechIsAcceptedAfterItsEncryptedAttempt) {
  listen();
  OnePeerTracker tracker(m_port);
  make_torrent("http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce");
  start_metainfo(read_torrent(), m_dir / "seed");
  EXPECT_EQ(m_download.file_list()->completed_chunks(), 4u);

  const loopback::OwnHost own;
  Aria2Options options;
  options.address = own.address;
  Aria2 leech(m_dir / "t.torrent", m_dir / "empty", own.port(0), false, m_dir, options);
  ASSERT_TRUE(run_for(
    [&] {
      tracker.pump();
      return !m_log.empty() && m_log.back().message == success;
    },
    15))
    << aria2_log();
  EXPECT_GE(tracker.announces(), 1);

  // The encrypted attempt is refused at its first bytes; aria2c then falls
  // back to plaintext.
  EXPECT_EQ(m_log, (Log{{incoming, ce_none, false},
                        {failed, ce_not_bittorrent, false},
                        {incoming, ce_none, false},
                        {success, ce_none, true}}));

  ASSERT_EQ(connection_list()->size(), 1u);
  const Peer* peer = connection_list()->front();
  EXPECT_EQ(peer->peer_info()->id().str().substr(0, 3), "A2-");
  EXPECT_TRUE(peer->peer_info()->is_incoming());
  EXPECT_TRUE(peer->bitfield()->is_all_unset());
}
