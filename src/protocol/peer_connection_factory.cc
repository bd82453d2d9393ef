#include "protocol/peer_connection_factory.h"

#include "protocol/peer_connection_seed.h"

namespace vandrel {

PeerConnectionBase*
createPeerConnectionDefault(bool) {
  return new PeerConnectionBase;
}

PeerConnectionBase*
createPeerConnectionSeed(bool) {
  return new PeerConnectionSeed;
}

}  // namespace vandrel
