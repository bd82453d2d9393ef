// Announces through the client's libcurl Http to a real HTTP tracker:
// Debian's opentracker, started on loopback for each test, with the
// announce driver (announce_driver.cc) as the peers. What the driver prints
// is what its download saw: each answer's peers, the tracker list's focus
// and next announce, the pool of addresses and the trackers' counts.

#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "support/opentracker.h"
#include "tools/announce_support.h"

namespace {

using namespace announce_test;

// Each process learns the other's address from the tracker, which also
// hands a peer its own. The URL's own query, a passkey, stays in place.
TEST(HttpTracker, PeersLearnEachOther) {
  const loopback::OwnHost own;
  const Torrent torrent({{announce_url(own.endpoint(0)) + "?passkey=secret"}});
  Opentracker tracker(own.port(0), {torrent.info_hash}, 60, own.address);

  Driver first(torrent, {"--complete"});
  const uint16_t seed = first.port();
  EXPECT_EQ(field(first.next("dump"), "peers"), peers({seed}));
  const std::string alone = first.next("success");
  EXPECT_EQ(field(alone, "available"), "1");
  EXPECT_EQ(field(alone, "scraped"), "0:1:0");

  Driver second(torrent);
  const uint16_t leech = second.port();
  const std::string dump = second.next("dump");
  EXPECT_EQ(field(dump, "event"), "started");
  EXPECT_EQ(field(dump, "peers"), peers({seed, leech}));
  const std::string both = second.next("success");
  EXPECT_EQ(field(both, "available"), "2");
  EXPECT_EQ(field(both, "scraped"), "0:1:1");
  EXPECT_GT(std::stoi(field(both, "next")), 60);

  // The first learns of the second at its next announce, asked for early.
  first.signal(SIGUSR1);
  const std::string again = first.next("dump");
  EXPECT_EQ(field(again, "event"), "none");
  EXPECT_EQ(field(again, "peers"), peers({seed, leech}));
  EXPECT_EQ(field(first.next("success"), "available"), "2");

  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

TEST(HttpTracker, StoppedAnnounceRemovesThePeer) {
  const loopback::OwnHost own;
  const Torrent torrent({{announce_url(own.endpoint(0))}});
  Opentracker tracker(own.port(0), {torrent.info_hash}, 60, own.address);

  Driver first(torrent);
  ASSERT_NE(first.next("success"), "");
  Driver second(torrent);
  EXPECT_EQ(field(second.next("success"), "scraped"), "0:0:2");

  first.signal(SIGTERM);
  EXPECT_EQ(field(first.next("dump"), "event"), "stopped");
  EXPECT_NE(first.next("stopped"), "");
  EXPECT_EQ(first.stop(), 0);

  Driver third(torrent);
  EXPECT_EQ(field(third.next("dump"), "peers"), peers({second.port(), third.port()}));
  EXPECT_EQ(field(third.next("success"), "scraped"), "0:0:2");

  EXPECT_EQ(second.stop(), 0);
  EXPECT_EQ(third.stop(), 0);
}

// The first group's tracker is down: the failure moves the focus on to the
// next group and schedules the retry, which --hurry brings forward; the
// tracker there answers.
TEST(HttpTracker, DownTrackerMovesOnToTheNextGroup) {
  // Nothing listens on the first port of an address of our own.
  const loopback::OwnHost own;
  const Torrent torrent({{announce_url(own.endpoint(0))}, {announce_url(own.endpoint(1))}});
  Opentracker tracker(own.port(1), {torrent.info_hash}, 60, own.address);

  Driver driver(torrent, {"--hurry"});
  const std::string failed = driver.next("failed");
  EXPECT_EQ(field(failed, "focus"), "1");
  const int next = std::stoi(field(failed, "next"));
  EXPECT_GE(next, 19);
  EXPECT_LE(next, 20);
  EXPECT_NE(field(failed, "message").find("connect"), std::string::npos) << failed;

  EXPECT_EQ(field(driver.next("dump"), "peers"), peers({driver.port()}));
  // Only the second tracker has counts.
  EXPECT_EQ(field(driver.next("success"), "scraped"), "1:0:1");
  EXPECT_EQ(driver.stop(), 0);
}

// opentracker refuses an info hash that is not on its whitelist with a
// failure reason, which reaches the client's tracker-failed signal.
TEST(HttpTracker, FailureReasonReachesTheClient) {
  const loopback::OwnHost own;
  const Torrent torrent({{announce_url(own.endpoint(0))}});
  Opentracker tracker(own.port(0), {std::string(40, '0')}, 60, own.address);

  Driver driver(torrent);
  EXPECT_EQ(field(driver.next("failed"), "message"),
            "Failure reason \"Requested download is not authorized for use with this tracker.\"");
  EXPECT_EQ(driver.stop(), 0);
}

}  // namespace
