#ifndef VANDREL_TRANSFER_BLOCK_TRANSFER_H
#define VANDREL_TRANSFER_BLOCK_TRANSFER_H

#include <cstdint>

#include "transfer/piece.h"

namespace vandrel {

class Block;
class PeerInfo;

// One peer's request for one block: queued until data arrives, then the
// block's leader (its bytes are written into the chunk) or a non-leader
// (its bytes are only compared). A transfer whose block dropped it is
// detached (invalid); its bytes are read and thrown away. The peer's
// transfer counter counts every transfer that refers to the peer, detached
// or not, until the transfer is released.
class BlockTransfer {
public:
  typedef int32_t state_type;

  static constexpr state_type state_erased = 0;
  static constexpr state_type state_queued = 1;
  static constexpr state_type state_leader = 2;
  static constexpr state_type state_not_leader = 3;

  // The stall count of a transfer that completed its block.
  static constexpr uint32_t stall_completed = ~uint32_t();

  BlockTransfer() = default;
  BlockTransfer(const BlockTransfer&) = delete;
  BlockTransfer& operator=(const BlockTransfer&) = delete;

  bool is_valid() const { return m_block != nullptr; }
  bool is_erased() const { return m_state == state_erased; }
  bool is_queued() const { return m_state == state_queued; }
  bool is_leader() const { return m_state == state_leader; }
  bool is_not_leader() const { return m_state == state_not_leader; }
  bool is_finished() const { return m_position == m_piece.length(); }

  // The peer; null only for a dummy made without one.
  PeerInfo* peer_info() { return m_peerInfo; }
  const PeerInfo* peer_info() const { return m_peerInfo; }

  // Null when detached.
  Block* block() { return m_block; }
  const Block* block() const { return m_block; }

  const Piece& piece() const { return m_piece; }
  uint32_t index() const { return m_piece.index(); }

  state_type state() const { return m_state; }

  // Bytes of the piece received so far.
  uint32_t position() const { return m_position; }
  void set_position(uint32_t position) { m_position = position; }
  void adjust_position(uint32_t bytes) { m_position += bytes; }

  // Times the transfer was reported stalled; stall_completed once its
  // block completed with it.
  uint32_t stall() const { return m_stall; }

  // The version of the block's data this transfer delivered into a chunk
  // that failed its hash; -1 when none.
  int32_t failed_index() const { return m_failedIndex; }
  void set_failed_index(int32_t index) { m_failedIndex = index; }

  // Only Block changes the bookkeeping fields.
  void set_peer_info(PeerInfo* peerInfo) { m_peerInfo = peerInfo; }
  void set_block(Block* block) { m_block = block; }
  void set_piece(const Piece& piece) { m_piece = piece; }
  void set_state(state_type state) { m_state = state; }
  void set_stall(uint32_t stall) { m_stall = stall; }

private:
  PeerInfo* m_peerInfo = nullptr;
  Block* m_block = nullptr;
  Piece m_piece;
  state_type m_state = state_erased;
  uint32_t m_position = 0;
  uint32_t m_stall = 0;
  int32_t m_failedIndex = -1;
};

}  // namespace vandrel

#endif
