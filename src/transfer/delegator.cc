/*
 * Selects a block for a peer by trying sources in a fixed order and stopping at the first that
 * yields one. The helpers return a block without registering the peer on it; delegate() does that
 * at the end by inserting a transfer. After its last chunk, a seeder prefers chunks begun for
 * seeders and then new ones, and joins other peers' chunks only when those fail.
 */
#include "transfer/delegator.h"

#include "protocol/peer_chunks.h"
#include "transfer/block.h"
#include "transfer/block_list.h"
#include "transfer/chunk_selector.h"

namespace vandrel {

BlockTransfer*
Delegator::delegate(PeerChunks* peerChunks, int affinity) {
  PeerInfo* peerInfo = peerChunks->peer_info();
  Block* target = nullptr;

  // A negative affinity must not reach the cast, which would turn it into a huge chunk index.
  if (affinity >= 0) {
    TransferList::iterator itr = m_transfers.find(static_cast<uint32_t>(affinity));

    if (itr != m_transfers.end())
      target = delegate_piece(*itr, peerInfo);
  }

  if (target == nullptr && peerChunks->is_seeder())
    target = delegate_seeder(peerChunks);

  if (target == nullptr)
    target = delegate_priority(peerChunks, BlockList::priority_high);

  if (target == nullptr)
    target = new_chunk(peerChunks, true);

  if (target == nullptr)
    target = delegate_priority(peerChunks, BlockList::priority_normal);

  if (target == nullptr)
    target = new_chunk(peerChunks, false);

  if (target == nullptr && m_aggressive)
    target = delegate_endgame(peerChunks);

  return target != nullptr ? target->insert(peerInfo) : nullptr;
}

Block*
Delegator::delegate_piece(BlockList* blockList, const PeerInfo* peerInfo) {
  Block* fallback = nullptr;

  // Say the first block has only stalled transfers of other peers, the second an active one and
  // the third none: the third is returned, and without it the first.
  for (Block& block : *blockList) {
    if (block.is_finished() || block.size_not_stalled() != 0)
      continue;

    if (block.size_all() == 0)
      return &block;

    if (fallback == nullptr && block.find_queued(peerInfo) == nullptr && block.find_transfer(peerInfo) == nullptr)
      fallback = &block;
  }

  return fallback;
}

Block*
Delegator::delegate_seeder(PeerChunks* peerChunks) {
  for (BlockList* blockList : m_transfers)
    if (blockList->by_seeder())
      if (Block* block = delegate_piece(blockList, peerChunks->peer_info()))
        return block;

  if (Block* block = new_chunk(peerChunks, true))
    return block;

  // Null here lets delegate() go on to the chunks started for other peers.
  return new_chunk(peerChunks, false);
}

Block*
Delegator::delegate_aggressive(BlockList* blockList, uint16_t* overlapped, const PeerInfo* peerInfo) {
  Block* candidate = nullptr;

  for (Block& block : *blockList) {
    if (*overlapped == 0)
      break;

    // The strict comparison keeps the earlier block on a tie: starting from 5, active counts 3, 3,
    // 1 select the first block and then the third.
    if (!block.is_finished() && block.size_not_stalled() < *overlapped && block.find_queued(peerInfo) == nullptr &&
        block.find_transfer(peerInfo) == nullptr) {
      *overlapped = static_cast<uint16_t>(block.size_not_stalled());
      candidate = &block;
    }
  }

  return candidate;
}

Block*
Delegator::new_chunk(PeerChunks* peerChunks, bool highPriority) {
  uint32_t index = m_slotChunkFind(peerChunks, highPriority);

  if (index == ChunkSelector::invalid_chunk)
    return nullptr;

  TransferList::iterator itr = m_transfers.insert(Piece(index, 0, m_slotChunkSize(index)), block_length);

  (*itr)->set_by_seeder(peerChunks->is_seeder());
  (*itr)->set_priority(highPriority ? BlockList::priority_high : BlockList::priority_normal);
  // No block of a chunk just started has a transfer yet, so the first is taken without a search.
  return &*(*itr)->begin();
}

Block*
Delegator::delegate_priority(PeerChunks* peerChunks, int32_t priority) {
  for (BlockList* blockList : m_transfers)
    if (blockList->priority() == priority && peerChunks->bitfield()->get(blockList->index()))
      if (Block* block = delegate_piece(blockList, peerChunks->peer_info()))
        return block;

  return nullptr;
}

Block*
Delegator::delegate_endgame(PeerChunks* peerChunks) {
  // Starting at the limit admits only blocks with 4 or fewer active transfers, so this peer makes
  // at most 5.
  uint16_t overlapped = max_overlapped;
  Block* target = nullptr;

  // The overlapped value carries over from list to list and shrinks with each hit, so a block
  // found later has fewer active transfers and may replace the target.
  for (BlockList* blockList : m_transfers)
    if (blockList->priority() != BlockList::priority_off && peerChunks->bitfield()->get(blockList->index()))
      if (Block* block = delegate_aggressive(blockList, &overlapped, peerChunks->peer_info()))
        target = block;

  return target;
}

}  // namespace vandrel
