/*
 * Makes peer connections: each function allocates one concrete type with new and hands the raw
 * pointer to its caller as the base.
 */
#include "protocol/peer_connection_factory.h"

#include "protocol/peer_connection_initial_seed.h"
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

PeerConnectionBase*
createPeerConnectionInitialSeed(bool) {
  return new PeerConnectionInitialSeed;
}

}  // namespace vandrel
