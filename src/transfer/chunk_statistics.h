#ifndef VANDREL_TRANSFER_CHUNK_STATISTICS_H
#define VANDREL_TRANSFER_CHUNK_STATISTICS_H

#include <cstdint>
#include <vector>

namespace vandrel {

class PeerChunks;

// How many connected peers have each chunk: the chunk's rarity. Seeders are
// counted apart in complete() and never touch the per-chunk counts; other
// peers are counted per chunk, at most max_accounted of them, and a peer
// that completes moves from the counts to the seeders. Peers with no chunk
// are counted from their first have.
class ChunkStatistics : private std::vector<uint8_t> {
public:
  typedef std::vector<uint8_t> base_type;
  using base_type::empty;
  using base_type::size;

  static constexpr uint32_t max_accounted = 255;

  ChunkStatistics() = default;
  ChunkStatistics(const ChunkStatistics&) = delete;
  ChunkStatistics& operator=(const ChunkStatistics&) = delete;

  // Counts for chunks chunks, all zero. Throws internal_error when already
  // initialized.
  void initialize(uint32_t chunks);

  // Empties the counts; all peers must have disconnected. Throws
  // internal_error when a seeder is still counted.
  void clear();

  // The peer's bitfield is filled in. Counts it as a seeder, or adds its
  // chunks to the counts when fewer than max_accounted peers are. Throws
  // internal_error when the peer is already counted.
  void received_connect(PeerChunks* pc);

  // Uncounts the peer, if it was counted. Throws internal_error when the
  // counts hold no peer to remove.
  void received_disconnect(PeerChunks* pc);

  // The peer announced chunk index, which it did not have, of length
  // bytes: sets the bit in its bitfield, feeds its rate, and counts the
  // chunk; a peer that now has every chunk becomes a seeder. Requires index
  // < size(). Throws internal_error on an inconsistent peer.
  void received_have_chunk(PeerChunks* pc, uint32_t index, uint32_t length);

  // How many counted non-seeders have chunk index. Requires index < size().
  uint8_t rarity(uint32_t index) const { return (*this)[index]; }

  // Per-chunk counts, or null when there are none.
  const uint8_t* data() const { return empty() ? nullptr : base_type::data(); }

  // Counted seeders, and counted non-seeders.
  uint32_t complete() const { return m_complete; }
  uint32_t accounted() const { return m_accounted; }

private:
  // Adds delta to the count of every chunk set in the peer's bitfield,
  // which has size() bits.
  void add_chunks(const PeerChunks* pc, int delta);

  // Moves a counted peer that just completed from the counts to the
  // seeders.
  void move_to_complete();

  uint32_t m_complete = 0;   // seeders, not in the counts
  uint32_t m_accounted = 0;  // peers in the counts; at most max_accounted
};

}  // namespace vandrel

#endif
