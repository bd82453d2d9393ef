// UDP trackers against a responder of the test on 127.0.0.1: the requests
// on the wire, the replies taken and those ignored, the resend schedule and
// the resolver's part.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "net/address_list.h"
#include "net/socket_address_compact.h"
#include "tracker/tracker_manager.h"
#include "tracker/tracker_support.h"
#include "tracker/tracker_udp.h"
#include "ulex/big_endian.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/tracker_list.h"

using namespace vandrel;

namespace {

const std::string info_hash = "abcdefghijklmnopqrst";
const std::string peer_id = "-vd0C60-ABCDEFGHIJKL";

std::string
be(uint64_t v, size_t bytes) {
  std::string out;
  for (size_t i = bytes; i-- > 0;)
    out += i < 8 ? char(v >> (8 * i)) : '\0';
  return out;
}

uint64_t
be_at(const std::string& bytes, size_t at, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i != size; ++i)
    v = v << 8 | uint8_t(bytes[at + i]);
  return v;
}

// n distinct compact entries, 10.0.0.1 upwards, port 6881.
std::string
compact_peers(size_t n) {
  std::string list;
  for (size_t i = 0; i < n; ++i)
    compact_list_append(list, SocketAddressCompact(0x0a000001u + uint32_t(i), 6881));
  return list;
}

// A UDP socket of the test on 127.0.0.1 that plays the tracker.
class Responder {
public:
  Responder() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    ulex::socket_address any = ulex::socket_address::make_inet(INADDR_LOOPBACK, 0);
    EXPECT_EQ(::bind(m_fd, any.c_sockaddr(), any.length()), 0);
    socklen_t length = sizeof(m_address);
    ::getsockname(m_fd, m_address.c_sockaddr(), &length);
  }
  ~Responder() { ::close(m_fd); }

  uint16_t port() const { return m_address.port(); }

  // The next datagram that came, or "" when none is waiting.
  std::string receive() {
    char buffer[2048];
    socklen_t length = sizeof(m_from);
    const ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT, m_from.c_sockaddr(), &length);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }

  // Answers the sender of the last datagram received.
  void answer(const std::string& bytes) {
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, m_from.c_sockaddr(), m_from.length());
  }

  const ulex::socket_address& last_sender() const { return m_from; }

private:
  int m_fd;
  ulex::socket_address m_address;
  ulex::socket_address m_from;
};

class TrackerUdpTest : public TrackerTest {
protected:
  TrackerUdpTest() : TrackerTest(info_hash, peer_id) {}

  std::string url() const { return "udp://127.0.0.1:" + std::to_string(m_tracker.port()) + "/announce"; }

  TrackerUdp* announce(const std::string& to, int event = DownloadInfo::NONE) {
    return static_cast<TrackerUdp*>(TrackerTest::announce(to, event));
  }

  // Sends a request once more to the same tracker, after a failure too.
  void again(int event = DownloadInfo::NONE) {
    TrackerList* list = m_manager.container();
    list->set_focus(list->begin());
    list->send_state(event);
  }

  // Runs the loop until the tracker has sent a datagram; that datagram.
  std::string next_request() {
    std::string datagram;
    run_until([&] {
      if (datagram.empty())
        datagram = m_tracker.receive();
      return !datagram.empty();
    });
    return datagram;
  }

  // Runs the loop until a result came, at most a second.
  std::string result() {
    run_until([&] { return !m_results.empty(); }, 100);
    return m_results.empty() ? "(nothing)" : m_results.back();
  }

  // Answers a connect request with the connection id; returns the announce
  // request that follows.
  std::string connect(uint64_t connection_id) {
    const std::string request = next_request();
    EXPECT_EQ(request.size(), 16u);
    m_tracker.answer(be(0, 4) + request.substr(12, 4) + be(connection_id, 8));
    return next_request();
  }

  // Moves the tracker's timeout to now and runs it.
  void expire(TrackerUdp* tracker) {
    ulex::priority_queue_erase(&taskScheduler, tracker->task_timeout());
    ulex::priority_queue_insert(&taskScheduler, tracker->task_timeout(), cachedTime);
    perform();
  }

  Responder m_tracker;
};

}  // namespace

// Connect, then announce with every field in place; the reply's peers and
// interval are taken, and a tail shorter than an entry is ignored.
TEST_F(TrackerUdpTest, ConnectThenAnnounce) {
  m_manager.container()->set_key(0x01020304);
  TrackerUdp* tracker = announce(url(), DownloadInfo::STARTED);

  const std::string connect_request = next_request();
  ASSERT_EQ(connect_request.size(), 16u);
  EXPECT_EQ(be_at(connect_request, 0, 8), 0x41727101980u);
  EXPECT_EQ(be_at(connect_request, 8, 4), 0u);
  m_tracker.answer(be(0, 4) + connect_request.substr(12, 4) + be(0x1122334455667788, 8));

  const std::string request = next_request();
  ASSERT_EQ(request.size(), 98u);
  EXPECT_EQ(be_at(request, 0, 8), 0x1122334455667788u);
  EXPECT_EQ(be_at(request, 8, 4), 1u);
  EXPECT_NE(request.substr(12, 4), connect_request.substr(12, 4)) << "a new transaction id";
  EXPECT_EQ(request.substr(16, 20), info_hash);
  EXPECT_EQ(request.substr(36, 20), peer_id);
  EXPECT_EQ(be_at(request, 56, 8), 2000u) << "downloaded since the baseline";
  EXPECT_EQ(be_at(request, 64, 8), 7000u) << "left";
  EXPECT_EQ(be_at(request, 72, 8), 0u) << "uploaded";
  EXPECT_EQ(be_at(request, 80, 4), 2u) << "started";
  EXPECT_EQ(be_at(request, 84, 4), 0u) << "no local address";
  EXPECT_EQ(be_at(request, 88, 4), 0x01020304u) << "key";
  EXPECT_EQ(be_at(request, 92, 4), 0xFFFFFFFFu) << "numwant -1";
  EXPECT_TRUE(tracker->is_busy());

  m_tracker.answer(be(1, 4) + request.substr(12, 4) + be(120, 4) + be(5, 4) + be(6, 4) + compact_peers(3) + "tail");
  EXPECT_EQ(result(), "ok 3");
  EXPECT_EQ(tracker->normal_interval(), 120u);
  EXPECT_FALSE(tracker->is_busy());
  EXPECT_EQ(m_peers.front().address_str(), "10.0.0.1");
}

// The connection id serves for a minute: the next announce within it goes
// out at once, the one after it connects first.
TEST_F(TrackerUdpTest, ConnectionIdIsReusedWithinItsLifetime) {
  TrackerUdp* tracker = announce(url());
  std::string request = connect(77);
  m_tracker.answer(be(1, 4) + request.substr(12, 4) + be(30, 4) + be(0, 8));
  EXPECT_EQ(result(), "ok 0");
  EXPECT_EQ(tracker->normal_interval(), 1800u) << "an interval below 60 s is ignored";

  cachedTime = cachedTime + ulex::timer::from_seconds(59);
  again(DownloadInfo::STOPPED);
  request = next_request();
  ASSERT_EQ(request.size(), 98u);
  EXPECT_EQ(be_at(request, 0, 8), 77u);
  EXPECT_EQ(be_at(request, 80, 4), 3u) << "stopped";
  EXPECT_EQ(be_at(request, 92, 4), 0xFFFFFFFFu) << "numwant as set, stopped or not";
  m_tracker.answer(be(1, 4) + request.substr(12, 4) + be(1800, 4) + be(0, 8));
  EXPECT_EQ(result(), "ok 0");

  cachedTime = cachedTime + ulex::timer::from_seconds(61);
  again();
  EXPECT_EQ(next_request().size(), 16u) << "a connect once the id is a minute old";
}

// Each phase sends its request twice, 30 s apart, with the same
// transaction id, and fails at the second timeout.
TEST_F(TrackerUdpTest, ResendsThenFails) {
  TrackerUdp* tracker = announce(url());
  const std::string first = next_request();
  EXPECT_EQ(tracker->task_timeout()->time(), (cachedTime + ulex::timer::from_seconds(30)).round_seconds());

  expire(tracker);
  EXPECT_EQ(next_request(), first);
  EXPECT_TRUE(m_results.empty());
  EXPECT_EQ(tracker->task_timeout()->time(), (cachedTime + ulex::timer::from_seconds(30)).round_seconds());

  // The announce phase has its own two sends.
  m_tracker.answer(be(0, 4) + first.substr(12, 4) + be(9, 8));
  const std::string announce_request = next_request();
  expire(tracker);
  EXPECT_EQ(next_request(), announce_request);
  EXPECT_TRUE(m_results.empty());
  expire(tracker);
  EXPECT_EQ(result(), "Unable to connect to UDP tracker.");
  EXPECT_FALSE(tracker->is_busy());
}

// Replies that are cut short, belong to another request, come from another
// port or carry more peers than are taken.
TEST_F(TrackerUdpTest, RepliesThatDoNotCount) {
  announce(url());
  const std::string request = next_request();
  const std::string id = request.substr(12, 4);
  m_tracker.answer(be(0, 4) + id + be(1, 7));                          // 15 bytes
  m_tracker.answer(be(0, 4) + be(be_at(id, 0, 4) + 1, 4) + be(1, 8));  // another transaction
  m_tracker.answer(be(1, 4) + id + be(0, 12));                         // not the phase's action
  m_tracker.answer(be(7, 4) + id + be(1, 8));                          // no such action
  // The right reply, but from another port of the same host.
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::string spoofed = be(0, 4) + id + be(5, 8);
  ::sendto(other, spoofed.data(), spoofed.size(), 0, m_tracker.last_sender().c_sockaddr(),
           m_tracker.last_sender().length());
  ::close(other);
  for (int i = 0; i != 10; ++i)
    run_pass();
  EXPECT_TRUE(m_tracker.receive().empty()) << "nothing counted as the connect reply";
  EXPECT_TRUE(m_results.empty());

  m_tracker.answer(be(0, 4) + id + be(5, 8));
  const std::string announce_request = next_request();
  ASSERT_EQ(announce_request.size(), 98u);
  m_tracker.answer(be(1, 4) + announce_request.substr(12, 4) + be(60, 4) + be(0, 8) + compact_peers(1500));
  EXPECT_EQ(result(), "ok 1000");
}

// An error reply's text reaches the list as it came, an empty one too;
// the connection id is not used again.
TEST_F(TrackerUdpTest, ErrorReplies) {
  for (const std::string& text : {std::string("torrent not registered"), std::string()}) {
    announce(url());
    const std::string request = next_request();
    m_tracker.answer(be(3, 4) + request.substr(12, 4) + text);
    EXPECT_EQ(result(), "Received error message: " + text);
    m_results.clear();
  }

  announce(url());
  const std::string announce_request = connect(8);
  m_tracker.answer(be(3, 4) + announce_request.substr(12, 4) + "expired");
  EXPECT_EQ(result(), "Received error message: expired");
  again();
  EXPECT_EQ(next_request().size(), 16u);
}

struct UrlCase {
  const char* url;
  const char* host;  // null: refused
  uint16_t port;
};

class TrackerUdpUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(TrackerUdpUrlTest, Parses) {
  std::string host;
  uint16_t port = 0;
  const bool parsed = TrackerUdp::parse_url(GetParam().url, &host, &port);
  ASSERT_EQ(parsed, GetParam().host != nullptr);
  if (parsed) {
    EXPECT_EQ(host, GetParam().host);
    EXPECT_EQ(port, GetParam().port);
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, TrackerUdpUrlTest,
                         ::testing::Values(UrlCase{"udp://tracker.test:6969/announce", "tracker.test", 6969},
                                           UrlCase{"udp://tracker.test:6969", "tracker.test", 6969},
                                           UrlCase{"udp://tracker.test:080", "tracker.test", 80},
                                           UrlCase{"udp://tracker.test:0x1A", nullptr, 0},
                                           UrlCase{"udp://tracker.test:65535", "tracker.test", 65535},
                                           UrlCase{"udp://tracker.test:65536", nullptr, 0},
                                           UrlCase{"udp://tracker.test:99999999999", nullptr, 0},
                                           UrlCase{"udp://tracker.test:0", nullptr, 0},
                                           UrlCase{"udp://tracker.test", nullptr, 0},
                                           UrlCase{"udp://tracker.test:", nullptr, 0},
                                           UrlCase{"udp://:6969", nullptr, 0}));

TEST_F(TrackerUdpTest, UrlFailure) {
  EXPECT_FALSE(announce("udp://tracker.test:65536")->is_busy());
  EXPECT_EQ(result(), "Could not parse UDP hostname or port.");
}

// What the resolver answers; one that answers later is abandoned when the
// request closes or the tracker goes, and its late answer reaches no one.
TEST_F(TrackerUdpTest, Resolution) {
  std::list<ConnectionManager::slot_resolver_result_type> pending;
  std::vector<std::string> asked;
  manager->connection_manager()->set_resolver(
    [&](const char* host, int family, int type, ConnectionManager::slot_resolver_result_type slot) {
      asked.push_back(std::string(host) + " " + std::to_string(family) + " " + std::to_string(type));
      pending.push_back(slot);
      return &pending.back();
    });
  auto answer = [&](uint32_t address) {
    ASSERT_EQ(pending.size(), 1u);
    ConnectionManager::slot_resolver_result_type slot = pending.front();
    pending.pop_front();
    const ulex::socket_address sa = ulex::socket_address::make_inet(address, 1);
    if (!slot.empty())
      slot(address == 1 ? nullptr : sa.c_sockaddr(), 0);
  };

  TrackerUdp* tracker = announce("udp://tracker.test:6969/announce");
  EXPECT_EQ(asked.back(), "tracker.test 2 2");
  EXPECT_TRUE(tracker->is_busy()) << "busy while resolving";
  answer(1);
  EXPECT_EQ(result(), "Could not resolve hostname.");

  again();
  answer(0);
  EXPECT_EQ(result(), "Invalid tracker address.");

  again();
  answer(INADDR_LOOPBACK);
  EXPECT_TRUE(tracker->is_busy());
  EXPECT_EQ(tracker->connect_address().port(), 6969) << "the URL's port, not the resolver's";
  m_results.clear();

  again();
  tracker->close();
  answer(INADDR_LOOPBACK);
  EXPECT_FALSE(tracker->is_busy());

  again();
  m_manager.container()->clear();
  answer(INADDR_LOOPBACK);
  EXPECT_TRUE(m_results.empty());
}
