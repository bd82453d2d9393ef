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

  // The offer counts as delivered once the request at the front takes
  // its last bytes.
  uint32_t left = m_offerLeft;
  const PeerChunks::piece_list_type* uploads = peer_chunks()->upload_queue();

  if (!uploads->empty() && uploads->front().index() == m_offered)
    left -= std::min(left, uploads->front().length());

  const uint32_t index = seeding->chunk_offer(this, left == 0 ? m_offered : InitialSeeding::no_chunk);

  if (index == InitialSeeding::no_chunk || index == m_offered)
    return false;

  buffer->move_end(peer_wire::write_have(buffer->end(), index));
  m_offered = index;
  m_offerLeft = download()->file_list()->chunk_index_size(index);
  return true;
}

bool
PeerConnectionInitialSeed::should_upload(const Piece& piece) {
  InitialSeeding* seeding = this->seeding();

  if (seeding == nullptr)
    return true;

  if (!seeding->should_upload(piece.index()))
    return false;

  if (piece.index() == m_offered) {
    m_offerLeft -= std::min(m_offerLeft, piece.length());

    if (m_offerLeft == 0)
      m_offered = ~uint32_t();
  }

  return true;
}

}  // namespace vandrel
