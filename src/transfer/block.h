#ifndef VANDREL_TRANSFER_BLOCK_H
#define VANDREL_TRANSFER_BLOCK_H

#include <cstdint>
#include <vector>

#include "transfer/block_failed.h"
#include "transfer/block_transfer.h"
#include "transfer/piece.h"

namespace vandrel {

class BlockList;
class PeerInfo;

// One block of a chunk in transfer and the peers' transfers on it: those
// still queued (requested, no data yet) and those receiving or done
// receiving, the leader among them. A block owns the transfers it holds
// that are detached (its completed leader, leaders of earlier failed
// rounds, transfers whose data differed); attached ones belong to the
// request list of their connection, which releases them.
class Block {
public:
  typedef std::vector<BlockTransfer*> transfer_list_type;

  // How the connection of an attached transfer that the block drops is told
  // to withdraw the request. The peer connection code binds it; unbound,
  // no cancel goes out and the request list still releases the transfer.
  typedef void (*cancel_hook_type)(BlockTransfer*);

  Block() = default;
  // clear(); throws what it throws.
  ~Block() noexcept(false) { clear(); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  static cancel_hook_type cancel_hook() { return s_cancelHook; }
  static void set_cancel_hook(cancel_hook_type hook) { s_cancelHook = hook; }

  BlockList* parent() { return m_parent; }
  const BlockList* parent() const { return m_parent; }
  void set_parent(BlockList* parent) { m_parent = parent; }

  const Piece& piece() const { return m_piece; }
  void set_piece(const Piece& piece) { m_piece = piece; }
  uint32_t index() const { return m_piece.index(); }

  // Queued and transferring transfers of the block, detached ones included.
  uint32_t size_all() const { return static_cast<uint32_t>(m_queued.size() + m_transfers.size()); }
  // Attached transfers whose stall count is 0.
  uint32_t size_not_stalled() const { return m_notStalled; }

  bool is_finished() const { return m_leader != nullptr && m_leader->is_finished(); }
  bool is_transfering() const { return m_leader != nullptr; }

  const transfer_list_type* queued() const { return &m_queued; }
  const transfer_list_type* transfers() const { return &m_transfers; }
  BlockTransfer* leader() { return m_leader; }
  const BlockTransfer* leader() const { return m_leader; }

  // Versions of the block's data from failed chunks; null until the first
  // failure of the chunk.
  BlockFailed* failed_list() { return m_failedList; }
  const BlockFailed* failed_list() const { return m_failedList; }
  // Creates the failed list when there is none.
  BlockFailed* make_failed_list();

  // A new queued transfer of the block for the peer. Throws internal_error
  // when the peer already has a queued or transferring transfer here.
  BlockTransfer* insert(PeerInfo* peerInfo);

  // The peer's transfer in queued, or its attached one in transfers; null
  // when there is none. The detached ones a block keeps (leaders of failed
  // rounds, data that differed) do not count, so a peer may fetch a block
  // again after its data failed: with few peers a chunk would otherwise
  // run out of peers allowed to fetch it.
  BlockTransfer* find_queued(const PeerInfo* peerInfo);
  BlockTransfer* find_transfer(const PeerInfo* peerInfo);

  // Data for a queued transfer began to arrive: it moves to the end of
  // transfers as the leader when there is none (true), else as a
  // non-leader (false). Throws internal_error for a detached transfer and
  // one not queued here.
  bool transfering(BlockTransfer* transfer);

  // Counts one stall of the transfer; the first takes it off the
  // not-stalled count. Throws internal_error when that count is already 0.
  void stalled_transfer(BlockTransfer* transfer);
  // The same for a transfer that still has a block; nothing otherwise.
  static void stalled(BlockTransfer* transfer) {
    if (transfer->is_valid())
      transfer->block()->stalled_transfer(transfer);
  }

  // The transfer takes over from the leader, which becomes a non-leader.
  // Throws internal_error when it already leads or the block is finished.
  void change_leader(BlockTransfer* transfer);

  // The finished leader's data was bad: the block has no leader and no
  // current failed version, and is downloaded again; the old leader stays
  // in transfers with its failed index. Throws internal_error when the
  // block is not finished.
  void failed_leader();

  // A non-leader's bytes differ from the chunk: it is erased, detached and
  // owned by the block until remove_erased_transfers(). Throws
  // internal_error for the leader or a transfer not in the non-leader
  // state.
  void transfer_dissimilar(BlockTransfer* transfer);

  // The leader received the whole block: it is detached, kept as the
  // finished leader, and every other transfer is dropped. Returns whether
  // every block of the chunk is now finished. Throws internal_error for a
  // detached transfer, one that is not the finished leader, and a finished
  // count above the block count.
  bool completed(BlockTransfer* transfer);

  // The connection gives up a transfer it holds; the transfer is deleted.
  // When it led, the non-leader with the most bytes leads instead. Throws
  // internal_error for an erased or finished transfer and one not found.
  void erase(BlockTransfer* transfer);

  // Erases a transfer from its block, or, when detached, only lowers its
  // peer's transfer counter; deletes it either way.
  static void release(BlockTransfer* transfer);

  // Drops a transfer the block no longer tracks: a detached one is deleted,
  // an attached one is detached and its connection told to cancel it.
  // Throws internal_error for the leader.
  void invalidate_transfer(BlockTransfer* transfer);

  // Invalidates and removes the erased transfers, or every transfer not in
  // the leader state; the others keep their order.
  void remove_erased_transfers();
  void remove_non_leader_transfers();

  // Makes transfer a detached one for a piece whose data is read and thrown
  // away; the peer's transfer counter is raised when a peer is given.
  static void create_dummy(BlockTransfer* transfer, PeerInfo* peerInfo, const Piece& piece);

  // Forgets the leader, invalidates every transfer and frees the failed
  // list: the block starts over with nothing known. Throws internal_error
  // when the not-stalled count is not 0 afterwards.
  void clear();

private:
  // The leader left: the non-leader with the most bytes takes over, or,
  // with none, the erased transfers go.
  void elect_leader();

  template <typename Predicate>
  void remove_transfers_if(Predicate predicate);

  static cancel_hook_type s_cancelHook;

  BlockList* m_parent = nullptr;
  Piece m_piece;
  uint32_t m_notStalled = 0;  // attached transfers with stall count 0

  transfer_list_type m_queued;
  transfer_list_type m_transfers;
  BlockTransfer* m_leader = nullptr;
  BlockFailed* m_failedList = nullptr;  // owned
};

}  // namespace vandrel

#endif
