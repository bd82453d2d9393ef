#ifndef VANDREL_TRANSFER_CHUNK_SELECTOR_H
#define VANDREL_TRANSFER_CHUNK_SELECTOR_H

#include <cstdint>

#include "ulex/ranges.h"
#include "vandrel/bitfield.h"

namespace vandrel {

class ChunkStatistics;

// Which chunks the download still wants, by priority. It keeps the wanted
// bitfield (the inverse of the completed one) and the priority ranges; no
// chunk is picked for a peer yet.
class ChunkSelector {
public:
  typedef ulex::ranges<uint32_t> ranges_type;

  ChunkSelector() = default;
  ChunkSelector(const ChunkSelector&) = delete;
  ChunkSelector& operator=(const ChunkSelector&) = delete;

  // Wants every chunk not set in completed.
  void initialize(const Bitfield* completed, ChunkStatistics* statistics);
  void cleanup();

  // The chunks still wanted; empty before initialize().
  const Bitfield* bitfield() const { return &m_bitfield; }
  bool is_wanted(uint32_t index) const { return !m_bitfield.empty() && m_bitfield.get(index); }

  ranges_type& high_priority() { return m_highPriority; }
  ranges_type& normal_priority() { return m_normalPriority; }
  void update_priorities() {}

  // A chunk passed its hash: no longer wanted.
  void using_index(uint32_t index);
  void not_using_index(uint32_t index);

private:
  Bitfield m_bitfield;
  ranges_type m_highPriority;
  ranges_type m_normalPriority;
};

} // namespace vandrel

#endif
