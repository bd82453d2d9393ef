#ifndef VANDREL_PROTOCOL_INITIAL_SEEDING_H
#define VANDREL_PROTOCOL_INITIAL_SEEDING_H

#include <cstdint>
#include <memory>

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
class InitialSeeding {
public:
  // No chunk: chunk_offer's answer when nothing is to be announced.
  static constexpr uint32_t no_chunk = ~uint32_t();

  // Every chunk of the download unsent; the download's chunk count must be
  // known.
  explicit InitialSeeding(DownloadMain* download);
  // Unblocks every peer of the download first.
  ~InitialSeeding();
  InitialSeeding(const InitialSeeding&) = delete;
  InitialSeeding& operator=(const InitialSeeding&) = delete;

  // A connection of the download started: a peer that reconnects while
  // blocked is told its outstanding offer again, and chunks that connected
  // peers have already are passed over.
  void new_peer(PeerConnectionBase* connection);

  // The chunk to announce to the peer now, or no_chunk. chunk_done is the
  // chunk the peer has just requested completely, or no_chunk. May end
  // initial seeding (see complete()).
  uint32_t chunk_offer(PeerConnectionBase* connection, uint32_t chunk_done);

  // The peer announced chunk index. May end initial seeding (see
  // complete()).
  void chunk_seen(uint32_t index, PeerConnectionBase* connection);

  // Whether requests for chunk index are served: false once it is done.
  bool should_upload(uint32_t index) const { return m_peerChunks[index] != chunk_done; }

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

  // Connected non-seeders that have chunk index.
  uint32_t holders(uint32_t index) const;
  uint32_t size() const;

  // Two connected peers have the chunk: its offeree is released and it is
  // seen by connection.
  void chunk_complete(uint32_t index, PeerConnectionBase* connection);
  // Advances the next chunk, first over unsent chunks no peer has unless
  // skip is set, then round the chunks to one fewer than two peers have.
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

  uint32_t m_nextChunk = 0;
  uint32_t m_chunksLeft;
  DownloadMain* m_download;
  std::unique_ptr<PeerInfo*[]> m_peerChunks;  // one entry per chunk
};

}  // namespace vandrel

#endif
