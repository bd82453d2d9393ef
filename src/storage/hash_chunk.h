#ifndef VANDREL_STORAGE_HASH_CHUNK_H
#define VANDREL_STORAGE_HASH_CHUNK_H

#include <cstdint>
#include <openssl/sha.h>

#include "storage/chunk.h"
#include "storage/chunk_handle.h"

namespace vandrel {

// The SHA-1 of one mapped chunk, computed a slice at a time from the start.
// The handle stays held until its owner gives it back.
class HashChunk {
public:
  // Starts a digest at position 0 of the handle's chunk.
  explicit HashChunk(ChunkHandle handle);

  HashChunk(const HashChunk&) = delete;
  HashChunk& operator=(const HashChunk&) = delete;

  ChunkHandle& handle() { return m_chunk; }
  uint32_t position() const { return m_position; }

  // Bytes not hashed yet. Throws internal_error without a chunk.
  uint32_t remaining() const;

  // Hashes up to length more bytes (no more than remain): with force all of
  // them, faulting pages in; without it only those already resident. True
  // when all of the requested bytes were hashed. Throws internal_error when
  // length exceeds the chunk size, and the part's fault_error() when a
  // mapping faulted (its file was shortened underneath, or a hole in it
  // found no space); the digest is worthless then.
  bool perform(uint32_t length, bool force);

  // Hashes min(length, bytes to the part's end) from position in part and
  // returns how many. Throws as perform() does for a fault.
  uint32_t perform_part(Chunk::iterator part, uint32_t length);

  // Asks the system to read [position, position + length) ahead. Throws
  // internal_error without a chunk or when the range passes its end.
  void advise_willneed(uint32_t length);

  // Writes the 20-byte digest; ends the computation.
  void finish(char* digest);

private:
  uint32_t m_position = 0;  // bytes hashed
  ChunkHandle m_chunk;
  SHA_CTX m_context;
};

}  // namespace vandrel

#endif
