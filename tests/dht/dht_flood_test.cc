// A DHT node flooded by hostile sources, then asked for a lookup: thousands
// of sources on loopback addresses of their own (one socket sends from any
// 127.x.y.z and gets what is sent to any of them), each with an id of its
// own, ping the node and flood it with get_peers; some answer the node's
// pings while the flood lasts and are silent afterwards, as nodes that
// joined and left. The lookup that follows, of an info hash that an honest
// node stores a peer for, must go as on a node that was never flooded:
// the same result, no query to a silent source, and no more rounds of the
// clock.

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "dht/dht_bucket.h"
#include "dht/dht_router.h"
#include "dht/dht_server.h"
#include "dht/dht_tracker.h"
#include "support/bencode.h"
#include "support/dht_ids.h"
#include "support/loopback.h"
#include "tracker/tracker_dht.h"
#include "tracker/tracker_support.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/object.h"

using namespace vandrel;

namespace {

constexpr int64_t start_time = 1000000;

const HashString own_id = id_of({}, 0x01);
const HashString target = id_of({}, 0xc4);

std::string
query(const std::string& name, const HashString& id, const std::string& arguments, const std::string& t) {
  return "d1:ad2:id" + bstr(id.str()) + arguments + "e1:q" + bstr(name) + "1:t" + bstr(t) + "1:y1:qe";
}

// Hostile sources: one UDP socket bound to any address on a port of the
// system's choice, which sends from whichever 127.x.y.z it is told and
// receives what goes to any of them at its port.
class Sources {
public:
  Sources() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    const ulex::socket_address any = ulex::socket_address::make_inet(INADDR_ANY, 0);
    EXPECT_EQ(0, ::bind(m_fd, any.c_sockaddr(), any.length()));
    const int on = 1;
    EXPECT_EQ(0, ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)));
    m_port = loopback::local_address(m_fd).port();
  }
  ~Sources() { ::close(m_fd); }
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  uint16_t port() const { return m_port; }

  void send(uint32_t from_host, const ulex::socket_address& to, const std::string& data) const {
    iovec iov = {const_cast<char*>(data.data()), data.size()};
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message = {};
    message.msg_name = const_cast<sockaddr*>(to.c_sockaddr());
    message.msg_namelen = to.length();
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info = {};
    info.ipi_spec_dst.s_addr = htonl(from_host);
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));

    EXPECT_EQ(ssize_t(data.size()), ::sendmsg(m_fd, &message, 0));
  }

  // The next datagram waiting and the host it was sent to; false when
  // none is waiting.
  bool receive(std::string* data, uint32_t* to_host) const {
    char buffer[4096];
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov = {buffer, sizeof(buffer)};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    const ssize_t n = ::recvmsg(m_fd, &message, 0);
    if (n < 0)
      return false;

    data->assign(buffer, size_t(n));
    *to_host = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof(info));
        *to_host = ntohl(info.ipi_addr.s_addr);
      }
    return true;
  }

private:
  int m_fd;
  uint16_t m_port;
};

class DhtFloodTest : public TrackerTest {
protected:
  static constexpr uint32_t hostile_net = 0x7f400000;  // 127.64.0.0 on

  DhtFloodTest() : TrackerTest(target.str(), std::string(20, 'p')) {}

  void SetUp() override {
    TrackerTest::SetUp();
    cachedTime = ulex::timer::from_seconds(start_time);
    const ulex::socket_address bind = ulex::socket_address::make_inet(INADDR_LOOPBACK, 0);
    connection_manager()->set_bind_address(bind.c_sockaddr());
  }

  void TearDown() override {
    m_honest.clear();
    TrackerTest::TearDown();
  }

  static Object cache_of(const HashString& id, const std::vector<DhtRouter*>& known) {
    Object cache = Object::create_map();
    cache.insert_key("self_id", id.str());
    Object& nodes = cache.insert_key("nodes", Object::create_map());
    for (const DhtRouter* router : known) {
      const ulex::socket_address sa =
        loopback::local_address(const_cast<DhtRouter*>(router)->server()->get_fd().get_fd());
      Object entry = Object::create_map();
      entry.insert_key("i", int64_t(sa.address()));
      entry.insert_key("p", int64_t(sa.port()));
      entry.insert_key("t", start_time);
      nodes.insert_key(router->id().str(), entry);
    }
    return cache;
  }

  // Four honest nodes on 127.0.0.21 to .24 that know each other; the one
  // nearest to the target stores a peer for it. The node under test knows
  // them all.
  void start_network() {
    const HashString ids[] = {id_of({}, 0x08), id_of({}, 0x30), id_of({}, 0x90), id_of({}, 0xc5)};
    std::vector<DhtRouter*> started;
    for (size_t i = 0; i < 4; ++i) {
      const ulex::socket_address bind = ulex::socket_address::make_inet(0x7f000015 + uint32_t(i), 0);
      m_honest.emplace_back(new DhtRouter(cache_of(ids[i], started), bind.c_sockaddr()));
      m_honest.back()->server()->start(0);
      started.push_back(m_honest.back().get());
    }
    m_honest.back()->store_peer(target, htonl(0x0a010203), 6881);

    dht_manager()->initialize(cache_of(own_id, started));
    dht_manager()->start(0);
    m_address = loopback::local_address(server()->get_fd().get_fd());
  }

  DhtServer* server() { return dht_manager()->router()->server(); }
  DhtRouter* router() { return dht_manager()->router(); }

  // The id of hostile source n, and its address.
  HashString hostile_id(uint32_t n) {
    std::mt19937 random(n * 7919 + 1);
    HashString id;
    for (size_t i = 0; i < HashString::size_data; ++i)
      id.data()[i] = char(random());
    return id;
  }
  static uint32_t hostile_host(uint32_t n) { return hostile_net + (n / 250) * 256 + n % 250 + 1; }

  // Reads what the sources got: pings are answered while answering holds,
  // every query counted.
  void drain(bool answering) {
    std::string data;
    uint32_t host;
    while (m_sources.receive(&data, &host)) {
      const Object message = parse(data);
      if (!message.is_map() || !message.has_key_string("y") || message.get_key_string("y") != "q")
        continue;
      m_queriesToSources++;
      const std::string& name = message.get_key_string("q");
      m_searchQueries += name == "find_node" || name == "get_peers";
      const uint32_t n = ((host - hostile_net) >> 8) * 250 + (host & 0xff) - 1;
      if (answering && message.get_key_string("q") == "ping")
        m_sources.send(host, m_address,
                       "d1:rd2:id" + bstr(hostile_id(n).str()) + "e1:t" + bstr(message.get_key_string("t")) +
                         "1:y1:re");
    }
  }

  void passes(int n, bool answering) {
    for (int i = 0; i < n; ++i) {
      poll_pass(0);
      drain(answering);
    }
  }

  // count sources, each pinging the node and asking it for peers of
  // hashes of its own; the sources answer pings while the flood lasts.
  void flood(uint32_t count, bool answering) {
    for (uint32_t n = 0; n < count; ++n) {
      const HashString id = hostile_id(n);
      m_sources.send(hostile_host(n), m_address, query("ping", id, "", "pi"));
      m_sources.send(hostile_host(n), m_address,
                     query("get_peers", id, "9:info_hash" + bstr(hostile_id(n + 100000).str()), "gp"));
      if (n % 64 == 63)
        passes(5, answering);
    }
    passes(50, answering);
  }

  // One second of the clock: the due timers of every node run, then the
  // sockets are served until they are quiet.
  void tick(bool answering) {
    cachedTime = ulex::timer::from_seconds(cachedTime.seconds() + 1);
    while (!taskScheduler.empty() && taskScheduler.top()->time() <= cachedTime) {
      ulex::priority_item* item = taskScheduler.top();
      taskScheduler.pop();
      item->clear_time();
      item->call();
    }
    passes(40, answering);
  }

  // Runs the announce of the target until it reports, a second of the
  // clock per round, the sources silent; the rounds it took.
  int lookup() {
    m_searchQueries = 0;
    TrackerTest::announce("dht://");
    int rounds = 0;
    while (rounds < 120 && m_results.empty()) {
      passes(40, false);
      if (m_results.empty())
        tick(false);
      rounds++;
    }
    return rounds;
  }

  size_t hostile_in_table() {
    size_t n = 0;
    for (const auto& node : router()->nodes())
      n += (node.second->address()->address() & 0xffc00000) == hostile_net;
    return n;
  }

  Sources m_sources;
  ulex::socket_address m_address;
  std::vector<std::unique_ptr<DhtRouter>> m_honest;
  uint32_t m_queriesToSources = 0;
  uint32_t m_searchQueries = 0;  // find_node and get_peers to the sources
};

struct FloodCase {
  const char* name;
  uint32_t sources;
  bool answering;  // the sources answer pings while they flood
};

void
PrintTo(const FloodCase& c, std::ostream* os) {
  *os << c.name;
}

class DhtFloodCaseTest : public DhtFloodTest, public ::testing::WithParamInterface<FloodCase> {};

// The lookup goes as on a fresh node: one round, no query of the search to
// a source, the peer found. Then, with the sources silent, nothing of them
// enters the table later, and they cost a bounded number of pings.
TEST_P(DhtFloodCaseTest, LookupAfterAFloodGoesAsOnAFreshNode) {
  start_network();
  flood(GetParam().sources, GetParam().answering);

  EXPECT_EQ(0u, hostile_in_table());
  EXPECT_LE(server()->transactions().size(), DhtRouter::max_candidates);
  EXPECT_LE(router()->num_candidates(), DhtRouter::max_candidates);

  m_queriesToSources = 0;
  EXPECT_EQ(1, lookup());
  EXPECT_EQ(0u, m_searchQueries);
  ASSERT_EQ((std::vector<std::string>{"ok 1"}), m_results);
  EXPECT_EQ(ulex::socket_address::make_inet(0x0a010203, 6881), m_peers.front());

  for (int i = 0; i < 60; ++i)
    tick(false);
  EXPECT_EQ(0u, hostile_in_table());
  EXPECT_EQ(0u, m_searchQueries);
  EXPECT_LE(m_queriesToSources, DhtRouter::max_candidates);
  EXPECT_EQ(0u, router()->num_candidates());
}

INSTANTIATE_TEST_SUITE_P(Floods, DhtFloodCaseTest,
                         ::testing::Values(FloodCase{"none", 0, false}, FloodCase{"answering", 3000, true},
                                           FloodCase{"silent", 3000, false}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
