#ifndef VANDREL_PROTOCOL_PEER_CONNECTION_FACTORY_H
#define VANDREL_PROTOCOL_PEER_CONNECTION_FACTORY_H

namespace vandrel {

class PeerConnectionBase;

// The connection factory of a leeching download (ConnectionList's factory
// slot): a new, uninitialized connection. Whether the handshake was
// encrypted does not change what is made.
PeerConnectionBase* createPeerConnectionDefault(bool encrypted);
// The factory of a seeding download: a connection that only uploads.
PeerConnectionBase* createPeerConnectionSeed(bool encrypted);
// The factory of a download in initial seeding: a connection that offers
// one chunk at a time.
PeerConnectionBase* createPeerConnectionInitialSeed(bool encrypted);

}  // namespace vandrel

#endif
