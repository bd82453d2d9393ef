#ifndef VANDREL_PROTOCOL_PEER_CONNECTION_INITIAL_SEED_H
#define VANDREL_PROTOCOL_PEER_CONNECTION_INITIAL_SEED_H

#include <cstdint>

#include "protocol/peer_connection_seed.h"

namespace vandrel {

class InitialSeeding;

// The connection of a download in initial seeding: a seed connection that
// sends no bitfield but one have at a time, as the download's
// InitialSeeding chooses, serves requests only for chunks it still
// allows, reports the peer's haves to it and keeps peers that complete.
// Once the download has no InitialSeeding any more it is a seed connection.
class PeerConnectionInitialSeed : public PeerConnectionSeed {
protected:
  bool receive_seen_chunk(uint32_t index) override;
  bool offer_chunk(Buffer* buffer) override;
  bool should_upload(const Piece& piece) override;

private:
  // The download's InitialSeeding, which learns of this connection at the
  // first call; null when the download has none.
  InitialSeeding* seeding();

  bool m_registered = false;
  uint32_t m_offered = ~uint32_t();  // the chunk announced last, or none
  uint32_t m_offerLeft = 0;          // bytes of it the peer has yet to be sent
};

}  // namespace vandrel

#endif
