#ifndef VANDREL_TRANSFER_CHUNK_SELECTOR_H
#define VANDREL_TRANSFER_CHUNK_SELECTOR_H

#include <cstdint>

#include "ulex/partial_queue.h"
#include "ulex/ranges.h"
#include "vandrel/bitfield.h"

namespace vandrel {

class ChunkStatistics;
class PeerChunks;

// Picks the next chunk to download from a peer: the rarest chunk the peer
// has and the download wants, high-priority files first, scanning from a
// position that jumps to a random chunk now and then. It keeps the wanted
// bitfield (chunks neither completed nor in transfer) and the chunk ranges
// of the high- and normal-priority files; chunks outside both ranges are
// never picked.
//
// Unusable from initialize() until update_priorities(): find() answers
// invalid_chunk.
class ChunkSelector {
public:
  typedef ulex::ranges<uint32_t> ranges_type;

  static constexpr uint32_t invalid_chunk = ~uint32_t();

  ChunkSelector() = default;
  ChunkSelector(const ChunkSelector&) = delete;
  ChunkSelector& operator=(const ChunkSelector&) = delete;

  // Wants every chunk not set in completed (which must have storage), reads
  // rarities from statistics, and forgets the position. Called after the
  // initial hash check.
  void initialize(const Bitfield* completed, ChunkStatistics* statistics);

  // Frees the wanted bitfield (size 0) and forgets the statistics.
  void cleanup();

  // Call after refilling high_priority() and normal_priority(): clears the
  // shared queue and, the first time, sets the position to a random chunk.
  // Nothing for a download of 0 chunks.
  void update_priorities();

  // The rarest wanted chunk the peer has, high priority before normal, or
  // invalid_chunk when there is none. The flag is accepted for the caller's
  // convenience and does not change the search. Requires initialize() and
  // the peer's bitfield sized like the download's, with storage.
  // Throws internal_error "ChunkSelector::find(...) bad index." when a
  // refilled queue yields a chunk that is not wanted.
  uint32_t find(PeerChunks* pc, bool highPriority);

  // Wanted and in a high- or normal-priority range. Requires initialize()
  // and index < the chunk count.
  bool is_wanted(uint32_t index) const {
    return m_bitfield.get(index) && (m_highPriority.has(index) || m_normalPriority.has(index));
  }

  // The peer announced chunk index (already in its bitfield): whether that
  // makes the peer interesting. A wanted chunk rarer than the peer's queue
  // ceiling joins the peer's candidates.
  bool received_have_chunk(PeerChunks* pc, uint32_t index);

  // The transfer list started chunk index: no longer wanted. Throws
  // internal_error when index is out of range or already not wanted.
  void using_index(uint32_t index);

  // Chunk index left the transfer list without completing: wanted again,
  // and the position when there was none. Throws internal_error when index
  // is out of range or already wanted.
  void not_using_index(uint32_t index);

  // Priority 2 and priority 1 file ranges; the caller refills them, then
  // calls update_priorities().
  ranges_type& high_priority() { return m_highPriority; }
  const ranges_type& high_priority() const { return m_highPriority; }
  ranges_type& normal_priority() { return m_normalPriority; }
  const ranges_type& normal_priority() const { return m_normalPriority; }

  // The wanted chunks; empty (no storage) before initialize() and after
  // cleanup().
  const Bitfield* bitfield() const { return &m_bitfield; }

  // Where the next scan starts; invalid_chunk until update_priorities() or
  // not_using_index() sets it.
  uint32_t position() const { return m_position; }

private:
  // Fills queue from the chunks in [first, last) that are wanted, in
  // ranges and set in peer, in index order; false once the queue is
  // saturated (ceiling 0), which ends the scan. A span of a range that is
  // empty or past the chunk count throws internal_error.
  bool search_linear(const Bitfield* peer, ulex::partial_queue* queue, const ranges_type& ranges, uint32_t first,
                     uint32_t last);
  bool search_linear_range(const Bitfield* peer, ulex::partial_queue* queue, uint32_t first, uint32_t last);
  bool search_linear_byte(ulex::partial_queue* queue, uint32_t base, uint8_t bits);

  // Refills queue from ranges, wrapping around at the position, and pops
  // the first candidate; invalid_chunk when there is none.
  uint32_t search(const Bitfield* peer, ulex::partial_queue* queue, const ranges_type& ranges);

  Bitfield m_bitfield;                      // wanted: not completed and not in transfer
  ChunkStatistics* m_statistics = nullptr;  // not owned
  ranges_type m_highPriority;
  ranges_type m_normalPriority;
  ulex::partial_queue m_sharedQueue;    // candidates for every seeder
  uint32_t m_position = invalid_chunk;  // invalid_chunk while unusable
};

}  // namespace vandrel

#endif
