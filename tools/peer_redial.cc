#include "peer_redial.h"

#include <algorithm>

namespace vandrel_cli {

PeerRedial::PeerRedial(const std::vector<sockaddr_in>& peers, time_point dialled) {
  for (const sockaddr_in& address : peers)
    m_peers.push_back(Peer{address, dialled + first_wait, first_wait * 2, false});
}

std::vector<sockaddr_in>
PeerRedial::take_due(time_point now, const connected_test& connected, bool unreached_only) {
  std::vector<sockaddr_in> due;

  // The library dials one port of a host at a time: a second port asked
  // for during the first one's handshake would wait for the library's next
  // round of dials, seconds away.
  const auto host_taken = [&due](const sockaddr_in& address) {
    return std::any_of(due.begin(), due.end(), [&address](const sockaddr_in& taken) {
      return taken.sin_addr.s_addr == address.sin_addr.s_addr;
    });
  };

  for (Peer& peer : m_peers) {
    if (connected(peer.address)) {
      peer.due = now + first_wait;
      peer.wait = first_wait * 2;
      peer.reached = true;
    } else if (now >= peer.due && !host_taken(peer.address) && !(unreached_only && peer.reached)) {
      due.push_back(peer.address);
      peer.due = now + peer.wait;
      peer.wait = std::min<duration>(peer.wait * 2, max_wait);
    }
  }
  return due;
}

}  // namespace vandrel_cli
