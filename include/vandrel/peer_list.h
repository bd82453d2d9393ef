#ifndef VANDREL_PEER_LIST_H
#define VANDREL_PEER_LIST_H

#include <cstdint>
#include <list>

namespace ulex {
class socket_address;
}

namespace vandrel {

typedef std::list<ulex::socket_address> AddressList;

// The peers a download knows of, reached through Download::peer_list().
// No peer is kept yet.
class PeerList {
public:
  PeerList() = default;
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;

  uint32_t size() const { return 0; }

  // Offers addresses from a tracker or peer exchange; returns how many
  // became available to connect to.
  uint32_t insert_available(const AddressList*) { return 0; }

  // Forgets peers not heard of for long; flags choose which.
  uint32_t cull_peers(int) { return 0; }
};

} // namespace vandrel

#endif
