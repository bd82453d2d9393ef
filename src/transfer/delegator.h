#ifndef VANDREL_TRANSFER_DELEGATOR_H
#define VANDREL_TRANSFER_DELEGATOR_H

#include <cstdint>
#include <sigc++/slot.h>

#include "transfer/transfer_list.h"

namespace vandrel {

class Block;
class BlockList;
class BlockTransfer;
class PeerChunks;
class PeerInfo;

// Decides which block a peer is asked for next: more of the chunk it
// worked on last, then blocks of chunks in transfer, then a new chunk from
// the chunk selector; in the endgame (aggressive) also blocks that others
// are already fetching. Owns the download's transfer list.
class Delegator {
public:
  // The chunk to start for a peer (high priority first when the flag is
  // set), or ChunkSelector::invalid_chunk.
  typedef sigc::slot<uint32_t, PeerChunks*, bool> slot_chunk_find_type;
  // The size of chunk index.
  typedef sigc::slot<uint32_t, uint32_t> slot_chunk_size_type;

  // The block length of every new chunk.
  static constexpr uint32_t block_length = 16384;
  // In the endgame a block is asked of at most this many active peers.
  static constexpr uint16_t max_overlapped = 5;

  Delegator() = default;
  Delegator(const Delegator&) = delete;
  Delegator& operator=(const Delegator&) = delete;

  TransferList* transfer_list() { return &m_transfers; }
  const TransferList* transfer_list() const { return &m_transfers; }

  // The endgame: blocks already requested elsewhere are requested again.
  bool is_aggressive() const { return m_aggressive; }
  void set_aggressive(bool aggressive) { m_aggressive = aggressive; }

  slot_chunk_find_type& slot_chunk_find() { return m_slotChunkFind; }
  slot_chunk_size_type& slot_chunk_size() { return m_slotChunkSize; }

  // A new queued transfer for the peer of peerChunks, or null when there
  // is nothing to ask it for. affinity is the chunk of the peer's last
  // block, or negative. Throws what the chunk-find hook and the transfer
  // list's queued hook throw.
  BlockTransfer* delegate(PeerChunks* peerChunks, int affinity);

  // The first unfinished block of the list that nobody actively fetches:
  // one with no transfer at all at once, else the first one on which the
  // peer has no transfer; null when none.
  Block* delegate_piece(BlockList* blockList, const PeerInfo* peerInfo);

  // For a peer with every chunk: a block of a chunk started for a seeder,
  // else the first block of a new chunk, high priority before normal.
  Block* delegate_seeder(PeerChunks* peerChunks);

  // An unfinished block without a transfer of the peer and with fewer
  // active transfers than *overlapped, which becomes that block's count;
  // the last such block of the list, or null.
  Block* delegate_aggressive(BlockList* blockList, uint16_t* overlapped, const PeerInfo* peerInfo);

  // Starts the chunk the chunk-find hook picks and returns its first block;
  // null when it picks none.
  Block* new_chunk(PeerChunks* peerChunks, bool highPriority);

private:
  // The first block that delegate_piece() finds among the lists with the
  // priority whose chunk the peer has.
  Block* delegate_priority(PeerChunks* peerChunks, int32_t priority);
  Block* delegate_endgame(PeerChunks* peerChunks);

  TransferList m_transfers;
  bool m_aggressive = false;

  slot_chunk_find_type m_slotChunkFind;
  slot_chunk_size_type m_slotChunkSize;
};

}  // namespace vandrel

#endif
