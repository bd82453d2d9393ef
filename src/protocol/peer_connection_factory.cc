#include "protocol/peer_connection_factory.h"

#include "protocol/peer_connection_seed.h"

namespace vandrel {

PeerConnectionBase*
createPeerConnectionDefault(bool) {
  return new PeerConnectionBase;
}

} // namespace vandrel

namespace vandrel {

PeerConnectionBase*
createPeerConnectionSeed(bool) {
  return new PeerConnectionSeed;
}

} // namespace vandrel
