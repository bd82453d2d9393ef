#ifndef VANDREL_PROTOCOL_INITIAL_SEEDING_H
#define VANDREL_PROTOCOL_INITIAL_SEEDING_H

#include <cstdint>
#include <memory>

#include <sigc++/connection.h>

#include "ulex/priority_queue.h"

namespace vandrel {

class DownloadMain;
class PeerConnectionBase;
class PeerInfo;

// The initial seeding of a lone first seed: each peer is told of one chunk
// at a time and offered another only once some other peer announced the
// previous one, which proves that it was passed on. Per chunk it keeps
// whether it is unsent, offered to a peer, of unknown spread or done, and
// it reads the download's chunk statistics for how many connected peers
// have each chunk. Peers that hold an offer carry PeerInfo::flag_blocked,
// which also keeps their records from being culled.
//
// Only what connected peers say counts: a chunk done whose holders all
// left is offered again. A peer gets its next chunk once another peer
// announced its last one, or once it announced it itself while the upload
// slots have room; a peer that never announces its chunk gets no second
// one, and its offer goes to the others after offer_timeout.
class InitialSeeding {
public:
  // No chunk: chunk_offer's answer when nothing is to be announced.
  static constexpr uint32_t no_chunk = ~uint32_t();

  // Seconds an offer may go unspread before the chunk is offered anew, and
  // between two reviews of the offers.
  static constexpr int64_t offer_timeout = 30;
  static constexpr int64_t review_interval = 5;

  // Every chunk of the download unsent; the download's chunk count must be
  // known. Reviews the offers every review_interval seconds, and at once
  // after a connection of the download closed.
  explicit InitialSeeding(DownloadMain* download);
  // Unblocks every peer of the download first.
  ~InitialSeeding();
  InitialSeeding(const InitialSeeding&) = delete;
  InitialSeeding& operator=(const InitialSeeding&) = delete;

  // A connection of the download started: a peer that reconnects while
  // blocked is told its outstanding offer again, and chunks that connected
  // peers have already are passed over.
  void new_peer(PeerConnectionBase* connection);

  // The chunk to announce to the peer now, or no_chunk; never one the
  // peer has. offered is the chunk last announced on this connection once
  // it was sent whole, or no_chunk: a peer that holds an offer gets a new
  // one only once it has announced that chunk itself and the upload slots
  // have room, or once the chunk was seen at another peer. May end initial
  // seeding (see complete()).
  uint32_t chunk_offer(PeerConnectionBase* connection, uint32_t offered);

  // The peer announced chunk index; a peer that holds an offer gets its
  // write side woken, for chunk_offer. May end initial seeding (see
  // complete()).
  void chunk_seen(uint32_t index, PeerConnectionBase* connection);

  // The periodic review, run now: chunks done whose holders have all left
  // are unsent again; offers older than offer_timeout are released, the
  // peer with them when it announced the chunk or left, the chunk alone
  // otherwise; every connection not holding an offer is woken. Never ends
  // initial seeding.
  void review();

  // The chunks not yet done, and where the search for the next offer goes
  // on (no_chunk when none is due).
  uint32_t chunks_left() const { return m_chunksLeft; }
  uint32_t next_chunk() const { return m_nextChunk; }

private:
  // The entry values besides a PeerInfo* of the peer a chunk is offered to.
  static PeerInfo* const chunk_unsent;   // never offered, no peer known to have it
  static PeerInfo* const chunk_unknown;  // offered or seen somewhere, spread unknown
  static PeerInfo* const chunk_done;     // a peer other than its offeree has it

  static bool is_peer(PeerInfo* entry) {
    return entry != chunk_unsent && entry != chunk_unknown && entry != chunk_done;
  }

  // Connected non-seeders that have chunk index, and connected peers,
  // seeders included.
  uint32_t holders(uint32_t index) const;
  uint32_t copies(uint32_t index) const;
  uint32_t size() const;

  // A chunk neither done nor offered to a peer that no connected peer
  // has, the peer of connection included; no_chunk when none.
  uint32_t find_unheld(PeerConnectionBase* connection) const;
  // The blocked peer of connection announced its chunk offered and the
  // upload slots have room: it is released, and true.
  bool release(PeerConnectionBase* connection, uint32_t offered);
  // The upload slots are full.
  bool saturated() const;
  // Chunk index was offered less than offer_timeout ago and is with a peer
  // or on its way to one, which may pass it on yet: it is not offered again
  // meanwhile, unless it is the last chunk left.
  bool spreading(uint32_t index) const;

  // Two connected peers have the chunk: its offeree is released and it is
  // seen by connection.
  void chunk_complete(uint32_t index, PeerConnectionBase* connection);
  // Advances the next chunk, first over unsent chunks no peer has unless
  // skip is set, then round the chunks to one fewer than two peers have
  // and not spreading.
  uint32_t find_next(bool skip, PeerConnectionBase* connection);
  // Every chunk left rare goes back to unsent for another pass; when none
  // is, initial seeding ends: DownloadMain::initial_seeding_done deletes
  // this object and throws close_connection.
  void complete(PeerConnectionBase* connection);
  // Releases the peer of an entry so that it can get a new offer.
  void clear_peer(PeerInfo* entry);
  // Releases every peer of the download, and forgets whom chunks were
  // offered to, since a released record may be culled.
  void unblock_all();

  // A held offer's time is up: the chunk is free for others.
  void expire(uint32_t index);

  uint32_t m_nextChunk = 0;
  uint32_t m_chunksLeft;
  DownloadMain* m_download;
  std::unique_ptr<PeerInfo*[]> m_peerChunks;   // one entry per chunk
  std::unique_ptr<ulex::timer[]> m_offeredAt;  // when each chunk was last offered
  ulex::priority_item m_taskReview;
  sigc::connection m_disconnected;
};

}  // namespace vandrel

#endif
