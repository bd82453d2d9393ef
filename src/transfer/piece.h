#ifndef VANDREL_TRANSFER_PIECE_H
#define VANDREL_TRANSFER_PIECE_H

#include <cstdint>

namespace vandrel {

// A block reference: a chunk index, an offset within the chunk and a
// length, as requested from and sent by peers.
class Piece {
public:
  Piece() = default;
  Piece(uint32_t index, uint32_t offset, uint32_t length) : m_index(index), m_offset(offset), m_length(length) {}

  uint32_t index() const { return m_index; }
  uint32_t offset() const { return m_offset; }
  uint32_t length() const { return m_length; }

  void set_index(uint32_t index) { m_index = index; }
  void set_offset(uint32_t offset) { m_offset = offset; }
  void set_length(uint32_t length) { m_length = length; }

  bool operator==(const Piece& other) const {
    return m_index == other.m_index && m_offset == other.m_offset && m_length == other.m_length;
  }
  bool operator!=(const Piece& other) const { return !(*this == other); }

private:
  uint32_t m_index = 0;
  uint32_t m_offset = 0;
  uint32_t m_length = 0;
};

}  // namespace vandrel

#endif
