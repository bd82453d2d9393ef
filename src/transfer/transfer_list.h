#ifndef VANDREL_TRANSFER_TRANSFER_LIST_H
#define VANDREL_TRANSFER_TRANSFER_LIST_H

#include <cstdint>
#include <sigc++/slot.h>
#include <vector>

#include "transfer/block_list.h"
#include "transfer/piece.h"

namespace vandrel {

class BlockTransfer;
class Chunk;
class PeerInfo;

// The chunks of a download in transfer, in the order they were started,
// and what happens when one is hashed: on success the peers whose data
// failed it before are reported corrupt; on failure the chunk is rebuilt
// once from the versions of each block seen most often and hashed again,
// and failing that downloaded again.
//
// What is kept of failures is bounded: when a block would need a version
// beyond max_block_versions, or a chunk fails again after
// max_chunk_failures recorded failures, everything known of the chunk's
// failures is dropped and it is downloaded from scratch. When one peer
// supplied every block of a failed chunk, that peer is banned (its failed
// counter set to PeerInfo::banned_failed_counter and the corrupt hook
// called) and the chunk starts over the same way.
class TransferList {
public:
  typedef std::vector<BlockList*> base_type;
  typedef base_type::iterator iterator;
  typedef base_type::const_iterator const_iterator;

  typedef sigc::slot<void, uint32_t> slot_chunk_index;
  typedef sigc::slot<void, PeerInfo*> slot_peer_info;

  static constexpr uint32_t max_block_versions = 4;
  static constexpr uint32_t max_chunk_failures = 8;

  TransferList() = default;
  // Deletes every chunk without calling the canceled hook.
  ~TransferList();
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  iterator begin() { return m_chunks.begin(); }
  iterator end() { return m_chunks.end(); }
  const_iterator begin() const { return m_chunks.begin(); }
  const_iterator end() const { return m_chunks.end(); }
  uint32_t size() const { return static_cast<uint32_t>(m_chunks.size()); }
  bool empty() const { return m_chunks.empty(); }

  // The chunk of that index, or end().
  iterator find(uint32_t index);
  const_iterator find(uint32_t index) const;

  // Starts the chunk piece (index, 0, chunk size) cut into blocks of
  // block_length, tells the queued hook, and appends it. Throws
  // internal_error when the index is already in transfer; what the hook
  // throws leaves the list unchanged.
  iterator insert(const Piece& piece, uint32_t block_length);

  // Deletes the chunk and removes it, the rest keeping their order. Throws
  // internal_error for end().
  void erase(iterator itr);

  // The canceled hook for every chunk's index, then every chunk deleted.
  void clear();

  // Bytes of finished blocks in chunks still in transfer.
  uint64_t finished_bytes() const;

  // The leader of an attached transfer received the whole block; the
  // completed hook follows when that finished the chunk. Throws
  // internal_error for a detached transfer and what Block::completed
  // throws.
  void finished(BlockTransfer* transfer);

  // The chunk's hash matched: peers whose data failed it earlier are passed
  // to the corrupt hook, once each, after the chunk left the list. Throws
  // internal_error when the index is not in transfer or a block is not
  // finished.
  void hash_succeded(uint32_t index, Chunk* chunk);

  // The chunk's hash did not match (chunk is its mapped data). A chunk
  // mapped for reading only, which cannot take other versions, is
  // downloaded again instead of rebuilt. Throws internal_error when the
  // index is not in transfer or a block is not finished.
  void hash_failed(uint32_t index, Chunk* chunk);

  // Bound by the download: a chunk left the list unfinished, all its
  // blocks arrived, a chunk was started, a peer sent corrupt data.
  slot_chunk_index& slot_canceled() { return m_slotCanceled; }
  slot_chunk_index& slot_completed() { return m_slotCompleted; }
  slot_chunk_index& slot_queued() { return m_slotQueued; }
  slot_peer_info& slot_corrupt() { return m_slotCorrupt; }

private:
  // Writes each block's most popular version into the chunk and has it
  // hashed again.
  void retry_most_popular(BlockList* blockList, Chunk* chunk);

  base_type m_chunks;  // owned

  slot_chunk_index m_slotCanceled;
  slot_chunk_index m_slotCompleted;
  slot_chunk_index m_slotQueued;
  slot_peer_info m_slotCorrupt;
};

}  // namespace vandrel

#endif
