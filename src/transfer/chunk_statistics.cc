/*
 * Maintains the peer counts as peers connect, announce chunks and leave. The using_counter flag on
 * a peer records whether it is counted, and its being a seeder or not tells which tally holds it,
 * so a disconnect can undo what was added. A peer turned away by the limit with chunks already set
 * stays uncounted until it becomes a seeder.
 */
#include "transfer/chunk_statistics.h"

#include "protocol/peer_chunks.h"
#include "vandrel/exceptions.h"

namespace vandrel {

void
ChunkStatistics::initialize(uint32_t chunks) {
  if (!empty())
    throw internal_error("ChunkStatistics::initialize(...) called on an initialized object.");

  base_type::assign(chunks, 0);
}

void
ChunkStatistics::clear() {
  if (m_complete != 0)
    throw internal_error("ChunkStatistics::clear() m_complete != 0.");

  base_type::clear();
}

void
ChunkStatistics::received_connect(PeerChunks* pc) {
  if (pc->using_counter())
    throw internal_error("ChunkStatistics::received_connect(...) pc->using_counter() == true.");

  const Bitfield* bitfield = pc->bitfield();

  if (pc->is_seeder()) {
    pc->set_using_counter(true);
    m_complete++;

  } else if (!bitfield->is_all_unset() && m_accounted < max_accounted) {
    // A peer with no chunk waits for its first have.
    pc->set_using_counter(true);
    // The limit keeps the uint8_t counts from wrapping, since one peer adds at most 1 to a chunk.
    m_accounted++;
    add_chunks(pc, 1);
  }
}

void
ChunkStatistics::received_disconnect(PeerChunks* pc) {
  if (!pc->using_counter())
    return;

  pc->set_using_counter(false);

  if (pc->is_seeder()) {
    m_complete--;
    return;
  }

  if (m_accounted == 0)
    throw internal_error("ChunkStatistics::received_disconnect(...) m_accounted == 0.");

  m_accounted--;
  add_chunks(pc, -1);
}

void
ChunkStatistics::received_have_chunk(PeerChunks* pc, uint32_t index, uint32_t length) {
  Bitfield* bitfield = pc->bitfield();

  // This test has to come before the bit is set, after which the bitfield is no longer empty.
  if (bitfield->is_all_unset() && m_accounted < max_accounted) {
    if (pc->using_counter())
      throw internal_error("ChunkStatistics::received_have_chunk(...) pc->using_counter() == true.");

    pc->set_using_counter(true);
    m_accounted++;
  }

  if (!bitfield->get(index))
    bitfield->set(index);

  pc->peer_rate()->insert(length);

  // An uncounted peer's earlier chunks are not in the counts, so this one stays out too.
  if (!pc->using_counter()) {
    if (pc->is_seeder()) {
      pc->set_using_counter(true);
      m_complete++;
    }
    return;
  }

  (*this)[index]++;

  // The increment above comes first so that the last chunk is included: counts 1, 1, 0 become 1,
  // 1, 1 and then 0, 0, 0.
  if (pc->is_seeder())
    move_to_complete();
}

void
ChunkStatistics::move_to_complete() {
  if (m_accounted == 0)
    throw internal_error("ChunkStatistics::received_disconnect(...) m_accounted == 0.");

  m_complete++;
  m_accounted--;

  // Every chunk is set, so every count drops.
  for (uint8_t& count : static_cast<base_type&>(*this))
    count--;
}

void
ChunkStatistics::add_chunks(const PeerChunks* pc, int delta) {
  const Bitfield* bitfield = pc->bitfield();
  uint8_t* counts = base_type::data();

  // Zero bytes are skipped; tail bits are zero, so no count past the end is
  // touched.
  for (uint32_t i = 0; i != bitfield->size_bytes(); ++i) {
    // Byte 2 with bits 0x50 changes the counts of chunks 17 and 19.
    uint8_t bits = bitfield->begin()[i];

    for (uint32_t bit = 0; bits != 0; ++bit, bits <<= 1)
      if (bits & 0x80)
        counts[i * 8 + bit] += delta;
  }
}

}  // namespace vandrel
