#ifndef VANDREL_PROTOCOL_PEER_CONNECTION_INITIAL_SEED_H
#define VANDREL_PROTOCOL_PEER_CONNECTION_INITIAL_SEED_H

#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/peer_connection_seed.h"

namespace vandrel {

class InitialSeeding;

// The connection of a download in initial seeding: a seed connection that
// sends no bitfield but one have at a time, as the download's
// InitialSeeding chooses, serves requests only for the chunks it announced
// on this connection (each once over), reports the peer's haves to it and
// keeps peers that complete. Once the download has no InitialSeeding any
// more it is a seed connection.
class PeerConnectionInitialSeed : public PeerConnectionSeed {
protected:
  bool receive_seen_chunk(uint32_t index) override;
  bool offer_chunk(Buffer* buffer) override;
  bool should_upload(const Piece& piece) override;

private:
  // The download's InitialSeeding, which learns of this connection at the
  // first call; null when the download has none.
  InitialSeeding* seeding();

  // The chunks announced here, each with the bytes of it not served yet;
  // a chunk served whole leaves the list.
  typedef std::vector<std::pair<uint32_t, uint32_t>> offer_list;

  // The offer of chunk index, or the end of the offers.
  offer_list::iterator find_offer(uint32_t index);

  bool m_registered = false;
  uint32_t m_offered = ~uint32_t();  // the chunk announced last, or none
  offer_list m_offers;
};

}  // namespace vandrel

#endif
