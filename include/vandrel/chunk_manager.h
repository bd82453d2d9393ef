#ifndef VANDREL_CHUNK_MANAGER_H
#define VANDREL_CHUNK_MANAGER_H

#include <cstdint>

namespace vandrel {

// The library-wide budget of memory-mapped chunks, reached through
// vandrel::chunk_manager(). No chunk is mapped yet.
class ChunkManager {
public:
  ChunkManager() = default;
  ChunkManager(const ChunkManager&) = delete;
  ChunkManager& operator=(const ChunkManager&) = delete;

  // Bytes currently mapped by all downloads.
  uint64_t memory_usage() const { return 0; }

  // Writes modified chunks back to disk; run by the library's tick.
  void periodic_sync() {}
};

} // namespace vandrel

#endif
