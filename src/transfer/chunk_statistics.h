#ifndef VANDREL_TRANSFER_CHUNK_STATISTICS_H
#define VANDREL_TRANSFER_CHUNK_STATISTICS_H

#include <cstdint>
#include <vector>

namespace vandrel {

// How many connected peers have each chunk. No peer is counted yet.
class ChunkStatistics : private std::vector<uint8_t> {
public:
  typedef std::vector<uint8_t> base_type;
  using base_type::empty;
  using base_type::size;

  ChunkStatistics() = default;
  ChunkStatistics(const ChunkStatistics&) = delete;
  ChunkStatistics& operator=(const ChunkStatistics&) = delete;

  void initialize(uint32_t chunks) { base_type::assign(chunks, 0); }
  void clear() { base_type::clear(); }

  // Per-chunk peer counts, or null when there are none.
  const uint8_t* data() const { return empty() ? nullptr : base_type::data(); }

  uint32_t complete() const { return 0; }
  uint32_t accounted() const { return 0; }
};

} // namespace vandrel

#endif
