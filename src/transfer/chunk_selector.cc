#include "transfer/chunk_selector.h"

namespace vandrel {

void
ChunkSelector::initialize(const Bitfield* completed, ChunkStatistics*) {
  m_bitfield.clear();
  m_bitfield.set_size_bits(completed->size_bits());
  m_bitfield.allocate();
  m_bitfield.set_all();

  for (uint32_t i = 0; i != completed->size_bits(); ++i)
    if (completed->get(i))
      m_bitfield.unset(i);
}

void
ChunkSelector::cleanup() {
  m_bitfield.clear();
  m_highPriority.clear();
  m_normalPriority.clear();
}

void
ChunkSelector::using_index(uint32_t index) {
  if (m_bitfield.get(index))
    m_bitfield.unset(index);
}

void
ChunkSelector::not_using_index(uint32_t index) {
  if (!m_bitfield.get(index))
    m_bitfield.set(index);
}

} // namespace vandrel
