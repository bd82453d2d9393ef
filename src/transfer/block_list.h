#ifndef VANDREL_TRANSFER_BLOCK_LIST_H
#define VANDREL_TRANSFER_BLOCK_LIST_H

#include <cstdint>
#include <vector>

#include "transfer/block.h"
#include "transfer/piece.h"

namespace vandrel {

// The blocks of one chunk in transfer, in offset order, with the chunk's
// delegation priority and its history of hash failures.
class BlockList : private std::vector<Block> {
public:
  typedef std::vector<Block> base_type;

  static constexpr int32_t priority_off = 0;
  static constexpr int32_t priority_normal = 1;
  static constexpr int32_t priority_high = 2;

  using base_type::iterator;
  using base_type::const_iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::size;
  using base_type::operator[];

  // Cuts the chunk (index, 0, chunk size) into blocks of block_length
  // bytes, the last one taking the remainder. Throws internal_error for a
  // piece of length 0.
  BlockList(const Piece& piece, uint32_t block_length);
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;

  const Piece& piece() const { return m_piece; }
  uint32_t index() const { return m_piece.index(); }

  int32_t priority() const { return m_priority; }
  void set_priority(int32_t priority) { m_priority = priority; }

  // Blocks completed.
  uint32_t finished() const { return m_finished; }
  void inc_finished() { m_finished++; }
  void set_finished(uint32_t n) { m_finished = n; }

  // Hash failures of freshly downloaded data since the last reset.
  uint32_t failed() const { return m_failed; }
  void inc_failed() { m_failed++; }
  void set_failed(uint32_t n) { m_failed = n; }

  // 1 while the chunk rebuilt from the most popular versions is hashed.
  uint32_t attempt() const { return m_attempt; }
  void set_attempt(uint32_t attempt) { m_attempt = attempt; }

  // Started for a peer that has every chunk.
  bool by_seeder() const { return m_bySeeder; }
  void set_by_seeder(bool bySeeder) { m_bySeeder = bySeeder; }

  // Bytes of the blocks whose leader received them all.
  uint32_t finished_bytes() const;

private:
  Piece m_piece;
  int32_t m_priority = priority_off;
  uint32_t m_finished = 0;
  uint32_t m_failed = 0;
  uint32_t m_attempt = 0;
  bool m_bySeeder = false;
};

}  // namespace vandrel

#endif
