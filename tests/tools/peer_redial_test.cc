// When the given peers are dialled again: a run of 200 simulated seconds in
// steps of 100 ms, with two peers of one host that are never reachable and
// one of another host connected for a while.

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "peer_redial.h"
#include "transfer.h"

using vandrel_cli::PeerRedial;
using vandrel_cli::parse_peer;

// The dials of each port, in tenths of a second: dialled at 0 s, port 3
// connected from 10 s to 30 s.
std::map<int, std::vector<int>>
simulate(bool unreached_only) {
  PeerRedial redial({parse_peer("127.0.0.1:1"), parse_peer("127.0.0.1:2"), parse_peer("127.0.0.2:3")},
                    PeerRedial::time_point());

  std::map<int, std::vector<int>> dials;
  for (int tenth = 0; tenth <= 2000; tenth++) {
    const auto connected = [tenth](const sockaddr_in& peer) {
      return ntohs(peer.sin_port) == 3 && tenth >= 100 && tenth < 300;
    };
    const PeerRedial::time_point now = PeerRedial::time_point() + std::chrono::milliseconds(100 * tenth);
    for (const sockaddr_in& peer : redial.take_due(now, connected, unreached_only))
      dials[ntohs(peer.sin_port)].push_back(tenth);
  }
  return dials;
}

TEST(PeerRedial, WaitsDoubleUpToAMinuteAndStartOverOnceConnected) {
  std::map<int, std::vector<int>> dials = simulate(false);
  EXPECT_EQ(dials[1], (std::vector<int>{10, 30, 70, 150, 310, 630, 1230, 1830}));
  // One port of a host at a time: the second one follows a step later.
  EXPECT_EQ(dials[2], (std::vector<int>{11, 31, 71, 151, 311, 631, 1231, 1831}));
  // Last seen connected at 29.9 s: dialled 1 s later, then 2, 4, ... after.
  EXPECT_EQ(dials[3], (std::vector<int>{10, 30, 70, 309, 329, 369, 449, 609, 929, 1529}));
}

// A seed offers the data until it reached the peer once.
TEST(PeerRedial, UnreachedOnlyStopsAtTheFirstConnection) {
  std::map<int, std::vector<int>> dials = simulate(true);
  EXPECT_EQ(dials[1], (std::vector<int>{10, 30, 70, 150, 310, 630, 1230, 1830}));
  EXPECT_EQ(dials[3], (std::vector<int>{10, 30, 70}));
}
