#ifndef VANDREL_PROTOCOL_PEER_CHUNKS_H
#define VANDREL_PROTOCOL_PEER_CHUNKS_H

#include <list>

#include "transfer/piece.h"
#include "ulex/partial_queue.h"
#include "ulex/timer.h"
#include "vandrel/bitfield.h"
#include "vandrel/rate.h"

namespace vandrel {

class PeerInfo;

// What a peer connection knows of the peer's chunks: which it has, the
// candidates the chunk selector found among them, the blocks the peer asked
// of us, and how fast the peer itself seems to download. One per
// connection, embedded in it.
class PeerChunks {
public:
  typedef std::list<Piece> piece_list_type;

  // The window of the peer rate, in seconds.
  static constexpr int32_t peer_rate_span = 600;

  PeerChunks() : m_peerRate(peer_rate_span) {}
  PeerChunks(const PeerChunks&) = delete;
  PeerChunks& operator=(const PeerChunks&) = delete;

  // The peer's record; not owned.
  PeerInfo* peer_info() { return m_peerInfo; }
  const PeerInfo* peer_info() const { return m_peerInfo; }
  void set_peer_info(PeerInfo* peerInfo) { m_peerInfo = peerInfo; }

  // True while the peer is counted by the download's ChunkStatistics,
  // either as a seeder or in the per-chunk counts.
  bool using_counter() const { return m_usingCounter; }
  void set_using_counter(bool state) { m_usingCounter = state; }

  // The peer's chunks, sized to the download's chunk count.
  Bitfield* bitfield() { return &m_bitfield; }
  const Bitfield* bitfield() const { return &m_bitfield; }

  // Whether the peer has every chunk.
  bool is_seeder() const { return m_bitfield.is_all_set(); }

  // The candidate chunks the selector keeps for this peer; enabled by the
  // first search and cleared whenever the peer's chunks or our interest
  // change.
  ulex::partial_queue* download_cache() { return &m_downloadCache; }

  // The peer's pending requests to us, in arrival order.
  piece_list_type* upload_queue() { return &m_uploadQueue; }
  const piece_list_type* upload_queue() const { return &m_uploadQueue; }

  // Cancels still to be sent to the peer.
  piece_list_type* cancel_queue() { return &m_cancelQueue; }
  const piece_list_type* cancel_queue() const { return &m_cancelQueue; }

  // The cached time from which on completed chunks are still to be
  // announced to the peer.
  ulex::timer have_timer() const { return m_haveTimer; }
  void set_have_timer(ulex::timer t) { m_haveTimer = t; }

  // The estimate of the peer's own download speed, fed by its haves.
  Rate* peer_rate() { return &m_peerRate; }
  const Rate* peer_rate() const { return &m_peerRate; }

private:
  PeerInfo* m_peerInfo = nullptr;
  bool m_usingCounter = false;
  Bitfield m_bitfield;
  ulex::partial_queue m_downloadCache;
  piece_list_type m_uploadQueue;
  piece_list_type m_cancelQueue;
  ulex::timer m_haveTimer;
  Rate m_peerRate;  // bytes per second over peer_rate_span
};

}  // namespace vandrel

#endif
