#include "protocol/peer_connection_initial_seed.h"

#include <algorithm>

#include "download/download_main.h"
#include "protocol/initial_seeding.h"

namespace vandrel {

// The connection is announced to InitialSeeding at its first event rather
// than in initialize(): new_peer() may end initial seeding, which closes
// the current connection, and a connection being initialized is not in
// the connection list yet.
InitialSeeding*
PeerConnectionInitialSeed::seeding() {
  InitialSeeding* seeding = download()->initial_seeding();

  if (seeding != nullptr && !m_registered) {
    m_registered = true;
    seeding->new_peer(this);
  }

  return seeding;
}

bool
PeerConnectionInitialSeed::receive_seen_chunk(uint32_t index) {
  InitialSeeding* seeding = this->seeding();

  if (seeding == nullptr)
    return false;

  seeding->chunk_seen(index, this);
  return true;
}

bool
PeerConnectionInitialSeed::offer_chunk(Buffer* buffer) {
  InitialSeeding* seeding = this->seeding();

  if (seeding == nullptr)
    return false;

  // The last offer counts once it went out whole: a peer that announces
  // chunks it never fetched earns nothing by it.
  const bool delivered = find_offer(m_offered) == m_offers.end();
  const uint32_t index = seeding->chunk_offer(this, delivered ? m_offered : InitialSeeding::no_chunk);

  if (index == InitialSeeding::no_chunk || index == m_offered)
    return false;

  buffer->move_end(peer_wire::write_have(buffer->end(), index));
  m_offered = index;

  if (find_offer(index) == m_offers.end())
    m_offers.emplace_back(index, download()->file_list()->chunk_index_size(index));
  return true;
}

PeerConnectionInitialSeed::offer_list::iterator
PeerConnectionInitialSeed::find_offer(uint32_t index) {
  return std::find_if(m_offers.begin(), m_offers.end(),
                      [index](const offer_list::value_type& offer) { return offer.first == index; });
}

// A request outside the offers is refused, which drops it. An offer is
// kept even when its chunk is counted done since: that count may rest on
// the word of a peer that has the chunk no more than it will give it.
bool
PeerConnectionInitialSeed::should_upload(const Piece& piece) {
  if (seeding() == nullptr)
    return true;

  offer_list::iterator offer = find_offer(piece.index());

  if (offer == m_offers.end())
    return false;

  offer->second -= std::min(offer->second, piece.length());

  if (offer->second == 0)
    m_offers.erase(offer);

  return true;
}

}  // namespace vandrel
