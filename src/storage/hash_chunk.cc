/*
 * Computes a chunk's SHA-1 in steps, so that hashing can stop where pages are not resident and go
 * on later. perform() decides how many bytes to take and perform_part() feeds them to the digest,
 * one part of the chunk at a time. Both rely on the position, which must match the bytes already
 * in the context. finish() comes last, once nothing remains.
 */
#include "storage/hash_chunk.h"

#include <algorithm>

#include "vandrel/exceptions.h"

namespace vandrel {

HashChunk::HashChunk(ChunkHandle handle) : m_chunk(handle) {
  SHA1_Init(&m_context);
}

uint32_t
HashChunk::remaining() const {
  if (!m_chunk.is_valid())
    throw internal_error("HashChunk::remaining(...) called on an invalid chunk");

  return m_chunk.chunk()->chunk_size() - m_position;
}

bool
HashChunk::perform(uint32_t length, bool force) {
  uint32_t left = remaining();

  if (length > m_chunk.chunk()->chunk_size())
    throw internal_error("HashChunk::perform(...) received length out of range");

  // With 1000 bytes in the chunk and 800 hashed, a request for 500 becomes 200.
  length = std::min(length, left);

  if (length == 0)
    return true;

  bool complete = true;

  if (!force) {
    uint32_t resident = std::min(m_chunk.chunk()->incore_length(m_position), length);
    // If 150 of those 200 bytes are resident, 150 are hashed and the result is false.
    complete = resident == length;
    length = resident;
  }

  // A chunk can span several parts, so the part is looked up again at each new position.
  while (length != 0)
    length -= perform_part(m_chunk.chunk()->at_position(m_position), length);

  return complete;
}

uint32_t
HashChunk::perform_part(Chunk::iterator part, uint32_t length) {
  Chunk::data_type memory = m_chunk.chunk()->at_memory(m_position, part);
  uint32_t used = std::min(length, memory.length);
  auto update = [this, &memory, used] { SHA1_Update(&m_context, memory.data, used); };

  part->access(update);
  // Moves only after the access has returned, so a fault leaves the position where it was.
  m_position += used;
  return used;
}

void
HashChunk::advise_willneed(uint32_t length) {
  if (!m_chunk.is_valid())
    throw internal_error("HashChunk::willneed(...) called on an invalid chunk");

  Chunk* chunk = m_chunk.chunk();

  // The sum is taken in 64 bits, as a 32-bit one could wrap and pass the check.
  if (uint64_t(m_position) + length > chunk->chunk_size())
    throw internal_error("HashChunk::willneed(...) received length out of range");

  // Advice walks a copy, because nothing is hashed here.
  uint32_t position = m_position;

  while (length != 0) {
    Chunk::iterator part = chunk->at_position(position);
    uint32_t offset = position - part->position();
    uint32_t used = std::min(length, part->size() - offset);

    part->chunk().advise(offset, used, MemoryChunk::advice_willneed);
    position += used;
    length -= used;
  }
}

void
HashChunk::finish(char* digest) {
  SHA1_Final(reinterpret_cast<unsigned char*>(digest), &m_context);
}

}  // namespace vandrel
