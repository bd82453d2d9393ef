// The DHT as a tracker: usable only while the DHT runs, a stopped event
// that sends nothing, its status text while a search runs, and its answer
// to the list, with the 20-minute interval. Announces from start to end
// against nodes on the network are tested with the server.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/manager.h"
#include "dht/dht_router.h"
#include "dht/krpc_wire.h"
#include "net/socket_address_compact.h"
#include "support/error_text.h"
#include "support/loopback.h"
#include "tracker/tracker_dht.h"
#include "tracker/tracker_support.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"

using namespace vandrel;

namespace {

// A DHT node of the test on 127.0.0.n: it knows no other node and answers
// get_peers with a token and the values given.
struct Responder {
  Responder(uint32_t n, std::vector<std::string> peers) : values(std::move(peers)) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const ulex::socket_address any_port = ulex::socket_address::make_inet(0x7f000000 + n, 0);
    if (::bind(fd, any_port.c_sockaddr(), any_port.length()) != 0)
      throw std::runtime_error("bind failed");
    address = loopback::local_address(fd);
    id.data()[0] = char(n);
  }
  ~Responder() { ::close(fd); }

  // Answers the queries that arrived.
  void answer() {
    char buffer[2048];
    ulex::socket_address from;
    socklen_t length = sizeof(from);
    ssize_t n;
    while ((n = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, from.c_sockaddr(), &length)) > 0) {
      krpc_wire::Message query;
      if (krpc_wire::read(buffer, size_t(n), id, 2, &query).verdict != krpc_wire::ACCEPT || query.type != 'q')
        continue;
      const std::string none, token("12345678");
      krpc_wire::ReplyFields fields;
      if (query.query == krpc_wire::FIND_NODE)
        fields.nodes = &none;
      if (query.query == krpc_wire::GET_PEERS) {
        fields.token = &token;
        fields.values = &values;
      }
      announced += query.query == krpc_wire::ANNOUNCE_PEER && query.token == token;
      char out[1500];
      const size_t size = krpc_wire::write_reply(out, sizeof(out), query.transaction, id, fields);
      ::sendto(fd, out, size, 0, from.c_sockaddr(), from.length());
    }
  }

  int fd;
  ulex::socket_address address;
  HashString id;
  std::vector<std::string> values;
  int announced = 0;
};

class TrackerDhtTest : public TrackerTest {
protected:
  TrackerDhtTest() : TrackerTest(std::string(20, 'h'), std::string(20, 'p')) {}

  void SetUp() override {
    TrackerTest::SetUp();
    connections()->set_bind_address(loopback::address(0).c_sockaddr());
  }

  void TearDown() override {
    list()->clear();
    TrackerTest::TearDown();
  }

  static ConnectionManager* connections() { return manager->connection_manager(); }
  static DhtManager* dht() { return manager->dht_manager(); }

  // The DHT knows these nodes, as from its cache.
  void initialize_with(const std::vector<const Responder*>& nodes) {
    Object cache = Object::create_map();
    Object& entries = cache.insert_key("nodes", Object::create_map());
    for (const Responder* node : nodes) {
      Object entry = Object::create_map();
      entry.insert_key("i", int64_t(node->address.address()));
      entry.insert_key("p", int64_t(node->address.port()));
      entry.insert_key("t", int64_t(cachedTime.seconds()));
      entries.insert_key(node->id.str(), entry);
    }
    dht()->initialize(cache);
  }

  void start_dht() { dht()->start(0); }
};

}  // namespace

TEST_F(TrackerDhtTest, NeedsTheDht) {
  EXPECT_EQ(error_text<internal_error>([&] { TrackerDht tracker(list(), "dht://"); }),
            "Trying to add DHT tracker with no DHT manager.");

  dht()->initialize(Object::create_map());
  TrackerDht* tracker = static_cast<TrackerDht*>(announce("dht://"));
  EXPECT_FALSE(tracker->is_usable());
  EXPECT_FALSE(list()->has_usable());

  start_dht();
  EXPECT_TRUE(tracker->is_usable());
  tracker->set_enabled(false);
  EXPECT_FALSE(tracker->is_usable());
  tracker->set_enabled(true);

  // Asked directly while the DHT is stopped, it fails at once.
  dht()->stop();
  list()->set_focus(list()->begin());
  tracker->send_state(DownloadInfo::STARTED);
  EXPECT_FALSE(tracker->is_busy());
  // The list skipped it: it was not usable.
  EXPECT_EQ(m_results, (std::vector<std::string>{"Tried all trackers.", "DHT server not active."}));
}

TEST_F(TrackerDhtTest, StatusWhileSearchingAndAStopThatSendsNothing) {
  const Responder silent(2, {});
  initialize_with({&silent});
  start_dht();
  TrackerDht* tracker = static_cast<TrackerDht*>(announce("dht://", DownloadInfo::STARTED));
  ASSERT_TRUE(tracker->is_busy());
  EXPECT_EQ(tracker->state(), TrackerDht::state_searching);
  EXPECT_EQ(tracker->normal_interval(), 1200u);

  char status[64];
  tracker->get_status(status, sizeof(status));
  EXPECT_STREQ(status, "[Searching: 0/0 nodes replied]");
  tracker->get_status(status, 8);
  EXPECT_STREQ(status, "[Search");

  // The stop ends the search without a report and sends nothing of its
  // own.
  list()->set_focus(list()->begin());
  tracker->send_state(DownloadInfo::STOPPED);
  EXPECT_FALSE(tracker->is_busy());
  EXPECT_TRUE(m_results.empty()) << m_results.front();
  EXPECT_EQ(error_text<internal_error>([&] { tracker->get_status(status, sizeof(status)); }),
            "TrackerDht::get_status called while not busy.");
}

// Two nodes answer; each get_peers reply carries peers, some of them the
// same or no peer's: the list gets them in one success, once each.
TEST_F(TrackerDhtTest, PeersOfSeveralRepliesAreHandedOverInOneSuccess) {
  auto peer = [](uint32_t address, uint16_t port) {
    return std::string(SocketAddressCompact(address, port).data(), SocketAddressCompact::size_bytes);
  };
  const std::vector<std::string> values[2] = {
    {peer(0x0a000001, 6881) + peer(0x0a000002, 6881), peer(0, 6881)},
    {peer(0x0a000001, 6881) + peer(0x0a000003, 0) + "tail", peer(0xe0000001, 6881) + peer(0x0a000004, 7000)},
  };

  Responder nodes[2] = {Responder(2, values[0]), Responder(3, values[1])};
  initialize_with({&nodes[0], &nodes[1]});
  start_dht();
  TrackerDht* tracker = static_cast<TrackerDht*>(announce("dht://", DownloadInfo::STARTED));
  run_until([&] {
    nodes[0].answer();
    nodes[1].answer();
    return !tracker->is_busy();
  });

  EXPECT_EQ(m_results, std::vector<std::string>{"ok 3"});
  EXPECT_EQ(m_peers.size(), 3u);
  EXPECT_EQ(tracker->normal_interval(), 1200u);
  // Our announces follow the answers.
  EXPECT_TRUE(run_until([&] {
    nodes[0].answer();
    nodes[1].answer();
    return nodes[0].announced + nodes[1].announced == 2;
  }))
    << "announce_peer to each node that gave a token";
}
