/*
 * Chooses which chunk to fetch next by scanning the wanted chunks against a peer's bitfield and
 * keeping the rarest few in a small queue. find() first hands out candidates left from an earlier
 * scan and scans again only when none of them is still wanted. The wanted bitfield ties the
 * methods together: starting a chunk clears its bit, giving it up sets the bit again, and queued
 * entries are tested against it when popped.
 */
#include "transfer/chunk_selector.h"

#include <algorithm>
#include <cstdlib>

#include "protocol/peer_chunks.h"
#include "transfer/chunk_statistics.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// Layer sizes: 8 layers of 32 candidates shared by all seeders, 8 layers of
// 8 for each other peer.
constexpr uint16_t shared_layer_size = 32;
constexpr uint16_t peer_layer_size = 8;

}  // namespace

void
ChunkSelector::initialize(const Bitfield* completed, ChunkStatistics* statistics) {
  m_position = invalid_chunk;
  m_statistics = statistics;

  m_bitfield.clear();
  m_bitfield.set_size_bits(completed->size_bits());
  m_bitfield.allocate();
  // Complementing also sets the padding bits after the last chunk: with 10 chunks all completed,
  // bytes FF C0 become 00 3F, which wants no real chunk.
  std::transform(completed->begin(), completed->end(), m_bitfield.begin(),
                 [](uint8_t byte) { return static_cast<uint8_t>(~byte); });
  m_bitfield.update();

  m_sharedQueue.enable(shared_layer_size);
  m_sharedQueue.clear();
}

void
ChunkSelector::cleanup() {
  m_bitfield.clear();
  m_statistics = nullptr;
}

void
ChunkSelector::update_priorities() {
  // With no chunks the modulo below would divide by zero.
  if (m_bitfield.size_bits() == 0)
    return;

  // find() tests a popped candidate only against the wanted bitfield, not the ranges, so shared
  // candidates picked under the old ranges have to go.
  m_sharedQueue.clear();

  if (m_position == invalid_chunk)
    m_position = static_cast<uint32_t>(random()) % m_bitfield.size_bits();
}

uint32_t
ChunkSelector::find(PeerChunks* pc, bool) {
  if (m_position == invalid_chunk)
    return invalid_chunk;

  // A candidate found on one seeder exists on the others too, so they can share a queue; another
  // peer's candidates depend on its own bitfield.
  ulex::partial_queue* queue = pc->is_seeder() ? &m_sharedQueue : pc->download_cache();

  // Now and then the scan starts elsewhere, so that peers asking at the
  // same time do not all converge on the same chunks.
  if ((random() & 63) == 0) {
    m_position = static_cast<uint32_t>(random()) % m_bitfield.size_bits();
    // Emptying the queue leaves the pop loop below nothing to return, so this call scans from the
    // new position.
    queue->clear();
  }

  if (queue->is_enabled()) {
    // Candidates found earlier may have been started since.
    while (queue->prepare_pop()) {
      uint32_t index = queue->pop();

      if (m_bitfield.get(index))
        return index;
    }

  } else {
    queue->enable(peer_layer_size);
  }

  uint32_t index = search(pc->bitfield(), queue, m_highPriority);

  if (index != invalid_chunk)
    return index;

  return search(pc->bitfield(), queue, m_normalPriority);
}

bool
ChunkSelector::received_have_chunk(PeerChunks* pc, uint32_t index) {
  if (!is_wanted(index))
    return false;

  ulex::partial_queue* queue = pc->download_cache();

  // For a non-seeder, the first find() enables and fills this queue, and that scan reads the new
  // chunk from the peer's bitfield.
  if (!queue->is_enabled())
    return true;

  uint32_t rarity = m_statistics->rarity(index);

  if (rarity < queue->ceiling())
    queue->insert(rarity, index);

  return true;
}

void
ChunkSelector::using_index(uint32_t index) {
  if (index >= m_bitfield.size_bits())
    throw internal_error("ChunkSelector::select_index(...) index out of range.");

  if (!m_bitfield.get(index))
    throw internal_error("ChunkSelector::select_index(...) index already set.");

  m_bitfield.unset(index);
}

void
ChunkSelector::not_using_index(uint32_t index) {
  if (index >= m_bitfield.size_bits())
    throw internal_error("ChunkSelector::deselect_index(...) index out of range.");

  if (m_bitfield.get(index))
    throw internal_error("ChunkSelector::deselect_index(...) index already unset.");

  m_bitfield.set(index);

  if (m_position == invalid_chunk)
    m_position = index;
}

uint32_t
ChunkSelector::search(const Bitfield* peer, ulex::partial_queue* queue, const ranges_type& ranges) {
  queue->clear();

  // With 100 chunks and position 70 this scans [70, 100), then [0, 70). A saturated queue skips
  // the second pass.
  if (search_linear(peer, queue, ranges, m_position, m_bitfield.size_bits()))
    search_linear(peer, queue, ranges, 0, m_position);

  if (!queue->prepare_pop())
    return invalid_chunk;

  uint32_t index = queue->pop();

  if (!m_bitfield.get(index))
    throw internal_error("ChunkSelector::find(...) bad index.");

  return index;
}

bool
ChunkSelector::search_linear(const Bitfield* peer, ulex::partial_queue* queue, const ranges_type& ranges,
                             uint32_t first, uint32_t last) {
  for (ranges_type::const_iterator itr = ranges.find(first); itr != ranges.end() && itr->first < last; ++itr)
    if (!search_linear_range(peer, queue, std::max(first, itr->first), std::min(last, itr->second)))
      return false;

  return true;
}

bool
ChunkSelector::search_linear_range(const Bitfield* peer, ulex::partial_queue* queue, uint32_t first, uint32_t last) {
  if (first >= last || last > m_bitfield.size_bits())
    throw internal_error("ChunkSelector::search_linear_range(...) received an invalid range.");

  uint32_t firstByte = first / 8;
  uint32_t lastByte = (last - 1) / 8;

  for (uint32_t i = firstByte; i <= lastByte; ++i) {
    uint8_t bits = m_bitfield.begin()[i] & peer->begin()[i];

    // For first = 10 the mask is 0x3F, which drops chunks 8 and 9.
    if (i == firstByte)
      bits &= 0xFF >> (first % 8);

    // For last = 13 the mask is 0xF8, which drops chunks 13 to 15, so [10, 13) keeps 0x38. As last
    // never exceeds the chunk count, padding bits are dropped as well.
    if (i == lastByte)
      bits &= 0xFF << (7 - (last - 1) % 8);

    if (bits != 0 && !search_linear_byte(queue, i * 8, bits))
      return false;
  }

  return true;
}

// A candidate at or above the ceiling is skipped; a ceiling of 0 means the
// queue is saturated and nothing can be rarer, so the scan ends.
bool
ChunkSelector::search_linear_byte(ulex::partial_queue* queue, uint32_t base, uint8_t bits) {
  // The top bit is the lowest index: base 8 with bits 0x38 tries chunks 10, 11 and 12, then stops
  // because no bits are left.
  for (uint32_t index = base; bits != 0; ++index, bits <<= 1) {
    if (!(bits & 0x80))
      continue;

    uint32_t rarity = m_statistics->rarity(index);

    if (rarity < queue->ceiling())
      queue->insert(rarity, index);
    else if (queue->ceiling() == 0)
      return false;
  }

  return true;
}

}  // namespace vandrel
