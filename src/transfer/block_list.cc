/*
 * Splits a chunk into consecutive blocks and sums the bytes of the finished ones. The vector is
 * sized once, then each block gets its parent and its piece.
 */
#include "transfer/block_list.h"

#include <algorithm>

#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

uint32_t
block_count(const Piece& piece, uint32_t block_length) {
  if (piece.length() == 0)
    throw internal_error("BlockList::BlockList(...) received zero length piece.");

  // Rounds up, in 64 bits so the sum cannot wrap: 40000 bytes in blocks of 16384 give 3.
  return static_cast<uint32_t>((uint64_t(piece.length()) + block_length - 1) / block_length);
}

}  // namespace

BlockList::BlockList(const Piece& piece, uint32_t block_length)
    : base_type(block_count(piece, block_length)),
      m_piece(piece) {
  uint32_t offset = 0;

  for (Block& block : *this) {
    // In that example the last block gets 40000 - 32768 = 7232 bytes.
    uint32_t length = std::min(block_length, piece.length() - offset);

    block.set_parent(this);
    block.set_piece(Piece(piece.index(), offset, length));
    offset += length;
  }
}

uint32_t
BlockList::finished_bytes() const {
  uint32_t bytes = 0;

  for (const Block& block : *this)
    if (block.is_finished())
      bytes += block.piece().length();

  return bytes;
}

}  // namespace vandrel
