#include "protocol/peer_connection_factory.h"

#include "protocol/peer_connection_base.h"

namespace vandrel {

PeerConnectionBase*
createPeerConnectionDefault(bool) {
  return new PeerConnectionBase;
}

} // namespace vandrel
