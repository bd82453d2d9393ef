#ifndef VANDREL_PROTOCOL_PEER_CONNECTION_SEED_H
#define VANDREL_PROTOCOL_PEER_CONNECTION_SEED_H

#include "protocol/peer_connection_base.h"

namespace vandrel {

// The connection of a seeding download: it only uploads. Chokes from the
// peer are ignored, piece data is a protocol error, and a peer that
// completes its chunks is dropped.
class PeerConnectionSeed : public PeerConnectionBase {
protected:
  bool is_seed_connection() const override { return true; }
};

}  // namespace vandrel

#endif
