#ifndef VANDREL_TOOLS_PEER_REDIAL_H
#define VANDREL_TOOLS_PEER_REDIAL_H

// When to dial the peers given on the command line again: a peer that is
// not up yet, or that went away (a seed restarted on the same port), is
// tried again and again, each time a little later, for as long as the
// caller keeps asking.

#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <vector>

namespace vandrel_cli {

class PeerRedial {
public:
  typedef std::chrono::steady_clock::time_point time_point;
  typedef std::chrono::steady_clock::duration duration;
  // Whether the download has a connection to the peer.
  typedef std::function<bool(const sockaddr_in&)> connected_test;

  // The wait after the first dial, and the longest wait.
  static constexpr std::chrono::seconds first_wait{1};
  static constexpr std::chrono::seconds max_wait{60};

  // The peers were dialled at dialled: each is due first_wait later.
  explicit PeerRedial(const std::vector<sockaddr_in>& peers = {}, time_point dialled = time_point());

  // The peers to dial now, in the order given: those not connected whose
  // wait has passed, at most one of each host. Each one returned is due
  // again after its wait, and its next wait is twice as long, up to
  // max_wait; another port of a host returned stays due for the next call.
  // A connected peer starts over: it is due first_wait after it was last
  // seen connected, with its waits growing from there. With unreached_only
  // (a seed, which has only to offer the data) a peer once seen connected
  // is never due again.
  std::vector<sockaddr_in> take_due(time_point now, const connected_test& connected, bool unreached_only = false);

private:
  struct Peer {
    sockaddr_in address;
    time_point due;  // the earliest time of the next dial
    duration wait;   // from the next dial to the one after it
    bool reached;    // seen connected once
  };

  std::vector<Peer> m_peers;
};

}  // namespace vandrel_cli

#endif
