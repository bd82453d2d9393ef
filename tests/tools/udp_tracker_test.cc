// Announces over UDP to Debian's opentracker, which serves UDP on the same
// port as HTTP, started on loopback for each test, with the announce driver
// as the peers.

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>

#include "support/opentracker.h"
#include "tools/announce_support.h"

namespace {

using namespace announce_test;

// Each process learns the other's address from a "udp://" announce alone
// (the tracker hands a peer its own address too). The driver's dumps are
// of bencoded answers, so only its success lines are read here.
TEST(UdpTracker, PeersLearnEachOther) {
  const loopback::OwnHost own;
  const Torrent torrent({{announce_url(own.endpoint(0), "udp")}});
  Opentracker tracker(own.port(0), {torrent.info_hash}, 60, own.address);

  Driver first(torrent, {"--complete"});
  EXPECT_EQ(field(first.next("success"), "available"), "1");

  Driver second(torrent);
  const std::string both = second.next("success");
  EXPECT_EQ(field(both, "available"), "2");
  EXPECT_GT(std::stoi(field(both, "next")), 60);

  first.signal(SIGUSR1);
  EXPECT_EQ(field(first.next("success"), "available"), "2");
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

// The stopped announce goes out over UDP and the tracker forgets the peer.
TEST(UdpTracker, StoppedAnnounceRemovesThePeer) {
  const loopback::OwnHost own;
  const Torrent torrent({{announce_url(own.endpoint(0), "udp")}});
  Opentracker tracker(own.port(0), {torrent.info_hash}, 60, own.address);

  Driver first(torrent);
  ASSERT_NE(first.next("success"), "");
  Driver second(torrent);
  ASSERT_NE(second.next("success"), "");

  first.signal(SIGTERM);
  EXPECT_NE(first.next("stopped"), "");
  EXPECT_EQ(first.stop(), 0);

  // Only the second and the third itself are left.
  Driver third(torrent);
  EXPECT_EQ(field(third.next("success"), "available"), "2");
  EXPECT_EQ(second.stop(), 0);
  EXPECT_EQ(third.stop(), 0);
}

// The first group's tracker takes the datagrams and never answers: after
// two sends 30 s apart the request fails, the focus moves on to the next
// group, and the retry (brought forward by --hurry) reaches opentracker.
TEST(UdpTracker, SilentTrackerMovesOnToTheNextGroup) {
  const loopback::OwnHost own;
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  const ulex::socket_address sink_address = own.socket_address(0);
  ASSERT_EQ(::bind(sink, sink_address.c_sockaddr(), sink_address.length()), 0);
  const Torrent torrent({{announce_url(own.endpoint(0), "udp")}, {announce_url(own.endpoint(1), "udp")}});
  Opentracker tracker(own.port(1), {torrent.info_hash}, 120, own.address);

  Driver driver(torrent, {"--hurry", "--seconds", "100"});
  const auto start = Clock::now();
  const std::string failed = driver.next("failed", 75);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(field(failed, "message"), "Unable to connect to UDP tracker.") << failed;
  EXPECT_EQ(field(failed, "focus"), "1");
  EXPECT_GE(waited, 59);

  EXPECT_EQ(field(driver.next("success"), "available"), "1");
  EXPECT_EQ(driver.stop(), 0);
  ::close(sink);
}

}  // namespace
