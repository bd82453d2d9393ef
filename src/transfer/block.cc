/*
 * Tracks the competing transfers of one block from request to completion, failure or release. A
 * transfer enters through insert(), moves to the transfers list in transfering(), and either leads
 * or trails until completed() keeps the leader and drops the rest. Attached transfers are deleted
 * through erase(), detached ones by the block itself or by release(). The not-stalled count and
 * the peers' transfer counters have to be adjusted on every one of these paths.
 */
#include "transfer/block.h"

#include <algorithm>

#include "transfer/block_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"

namespace vandrel {

Block::cancel_hook_type Block::s_cancelHook = nullptr;

namespace {

Block::transfer_list_type::iterator
find_peer(Block::transfer_list_type& list, const PeerInfo* peerInfo) {
  return std::find_if(list.begin(), list.end(),
                      [peerInfo](BlockTransfer* transfer) { return transfer->peer_info() == peerInfo; });
}

}  // namespace

BlockFailed*
Block::make_failed_list() {
  if (m_failedList == nullptr)
    m_failedList = new BlockFailed;

  return m_failedList;
}

BlockTransfer*
Block::insert(PeerInfo* peerInfo) {
  if (find_queued(peerInfo) || find_transfer(peerInfo))
    throw internal_error("Block::insert(...) find_queued(peerInfo) || find_transfer(peerInfo).");

  BlockTransfer* transfer = new BlockTransfer;
  transfer->set_peer_info(peerInfo);
  transfer->set_block(this);
  transfer->set_piece(m_piece);
  transfer->set_state(BlockTransfer::state_queued);

  m_queued.push_back(transfer);
  // A new transfer has stall count 0, so it counts as not stalled at once. The peer's counter
  // raised here is lowered only where the transfer is deleted.
  m_notStalled++;
  peerInfo->inc_transfer_counter();
  return transfer;
}

BlockTransfer*
Block::find_queued(const PeerInfo* peerInfo) {
  auto itr = find_peer(m_queued, peerInfo);
  return itr != m_queued.end() ? *itr : nullptr;
}

BlockTransfer*
Block::find_transfer(const PeerInfo* peerInfo) {
  auto itr = std::find_if(m_transfers.begin(), m_transfers.end(), [peerInfo](BlockTransfer* transfer) {
    return transfer->is_valid() && transfer->peer_info() == peerInfo;
  });
  return itr != m_transfers.end() ? *itr : nullptr;
}

bool
Block::transfering(BlockTransfer* transfer) {
  if (!transfer->is_valid())
    throw internal_error("Block::transfering(...) transfer->block() == NULL.");

  auto itr = std::find(m_queued.begin(), m_queued.end(), transfer);

  if (itr == m_queued.end())
    throw internal_error("Block::transfering(...) not queued.");

  m_queued.erase(itr);
  m_transfers.push_back(transfer);

  // A finished leader stays in m_leader, so a transfer whose data starts after completion becomes
  // a non-leader too.
  if (m_leader != nullptr) {
    transfer->set_state(BlockTransfer::state_not_leader);
    return false;
  }

  m_leader = transfer;
  transfer->set_state(BlockTransfer::state_leader);
  return true;
}

void
Block::stalled_transfer(BlockTransfer* transfer) {
  // Only the step from 0 to 1 touches the block's count; going from 1 to 2 leaves it alone, so one
  // transfer is never subtracted twice.
  if (transfer->stall() == 0) {
    if (m_notStalled == 0)
      throw internal_error("Block::stalled(...) m_notStalled == 0.");

    m_notStalled--;
  }

  transfer->set_stall(transfer->stall() + 1);
}

void
Block::change_leader(BlockTransfer* transfer) {
  if (m_leader == transfer)
    throw internal_error("Block::change_leader(...) m_leader == transfer.");

  if (is_finished())
    throw internal_error("Block::change_leader(...) is_finished().");

  if (m_leader != nullptr)
    m_leader->set_state(BlockTransfer::state_not_leader);

  m_leader = transfer;
  transfer->set_state(BlockTransfer::state_leader);
}

void
Block::failed_leader() {
  if (!is_finished())
    throw internal_error("Block::failed_leader(...) !is_finished().");

  // The old leader keeps its leader state although m_leader no longer points to it. That is why
  // remove_non_leader_transfers() spares it and elect_leader() passes over it.
  m_leader = nullptr;

  if (m_failedList != nullptr)
    m_failedList->set_current(-1);
}

void
Block::transfer_dissimilar(BlockTransfer* transfer) {
  if (!transfer->is_not_leader() || m_leader == transfer)
    throw internal_error("Block::transfer_dissimilar(...) transfer is the leader.");

  // Detaching ends the transfer's share in the count, unless a stall already took it out.
  if (transfer->stall() == 0)
    m_notStalled--;

  transfer->set_state(BlockTransfer::state_erased);
  transfer->set_block(nullptr);
  transfer->set_position(0);
}

bool
Block::completed(BlockTransfer* transfer) {
  if (!transfer->is_valid())
    throw internal_error("Block::completed(...) transfer->block() == NULL.");

  if (!transfer->is_leader())
    throw internal_error("Block::completed(...) transfer is not the leader.");

  if (!is_finished())
    throw internal_error("Block::completed(...) !is_finished().");

  if (transfer != m_leader)
    throw internal_error("Block::completed(...) transfer != m_leader.");

  m_parent->inc_finished();

  if (m_parent->finished() > m_parent->size())
    throw internal_error("Block::completed(...) Finished blocks too large.");

  if (transfer->stall() == 0)
    m_notStalled--;

  // From here the block owns the finished transfer; a later clear() finds it detached and deletes
  // it.
  transfer->set_block(nullptr);
  transfer->set_stall(BlockTransfer::stall_completed);

  // The leader left m_queued in transfering(), so the leader check in invalidate_transfer() does
  // not fire here.
  for (BlockTransfer* queued : m_queued)
    invalidate_transfer(queued);

  m_queued.clear();
  remove_non_leader_transfers();

  // New transfers are appended and the removal keeps order, so leaders of failed rounds come
  // before the current one, which must be last.
  if (m_transfers.empty() || m_transfers.back() != transfer)
    throw internal_error("Block::completed(...) m_transfers.empty() || m_transfers.back() != transfer.");

  return m_parent->finished() == m_parent->size();
}

void
Block::erase(BlockTransfer* transfer) {
  if (transfer->is_erased())
    throw internal_error("Block::erase(...) transfer already erased.");

  // Checked before anything changes, so a refused transfer keeps the
  // block's counts intact.
  transfer_list_type* list = transfer->is_queued() ? &m_queued : &m_transfers;

  if (!transfer->is_queued() && transfer->is_finished())
    throw internal_error("Block::erase(...) Transfer is finished.");

  auto itr = std::find(list->begin(), list->end(), transfer);

  if (itr == list->end())
    throw internal_error("Block::erase(...) Could not find transfer.");

  if (transfer->stall() == 0)
    m_notStalled--;

  list->erase(itr);

  // The transfer is already out of the list, so it cannot be elected again, and m_leader is
  // replaced before the object is deleted below.
  if (transfer == m_leader)
    elect_leader();

  transfer->peer_info()->dec_transfer_counter();
  transfer->set_block(nullptr);
  delete transfer;
}

void
Block::elect_leader() {
  // The non-leader with the most bytes continues where it is; the first
  // one wins on equal positions.
  auto erased =
    std::stable_partition(m_transfers.begin(), m_transfers.end(), [](BlockTransfer* t) { return !t->is_erased(); });
  BlockTransfer* best = nullptr;

  // Leaders of failed rounds may also be in this range; testing for the non-leader state keeps
  // these finished, detached transfers from being chosen.
  for (auto itr = m_transfers.begin(); itr != erased; ++itr)
    if ((*itr)->is_not_leader() && (best == nullptr || (*itr)->position() > best->position()))
      best = *itr;

  // Null when no candidate exists, which lets the next transfer to reach transfering() take the
  // lead.
  m_leader = best;

  if (best != nullptr)
    best->set_state(BlockTransfer::state_leader);
  else
    remove_erased_transfers();
}

void
Block::release(BlockTransfer* transfer) {
  // An attached transfer must go through its block so that lists, counts and leader stay right;
  // erase() deletes it, so nothing may touch it afterwards.
  if (transfer->is_valid()) {
    transfer->block()->erase(transfer);
    return;
  }

  if (transfer->peer_info() != nullptr)
    transfer->peer_info()->dec_transfer_counter();

  delete transfer;
}

void
Block::invalidate_transfer(BlockTransfer* transfer) {
  if (transfer == m_leader)
    throw internal_error("Block::invalidate_transfer(...) transfer == m_leader.");

  // A detached transfer already left the not-stalled count when it lost its block, so only the
  // peer's counter remains to be lowered.
  if (!transfer->is_valid()) {
    if (transfer->peer_info() != nullptr)
      transfer->peer_info()->dec_transfer_counter();

    delete transfer;
    return;
  }

  if (transfer->stall() == 0)
    m_notStalled--;

  // Detached before the hook runs, so the hook sees a transfer without a block. The object and its
  // peer's counter live on until release() is called for it.
  transfer->set_block(nullptr);

  if (s_cancelHook != nullptr)
    s_cancelHook(transfer);
}

template <typename Predicate>
void
Block::remove_transfers_if(Predicate predicate) {
  // Partitioning keeps every pointer in the list, with the ones to drop gathered at the tail;
  // std::remove_if would leave that tail unspecified and lose pointers still to be invalidated.
  auto first = std::stable_partition(m_transfers.begin(), m_transfers.end(),
                                     [&predicate](BlockTransfer* t) { return !predicate(t); });

  for (auto itr = first; itr != m_transfers.end(); ++itr)
    invalidate_transfer(*itr);

  // Some tail pointers now refer to deleted transfers, so they are cut off without being read.
  m_transfers.erase(first, m_transfers.end());
}

void
Block::remove_erased_transfers() {
  remove_transfers_if([](BlockTransfer* t) { return t->is_erased(); });
}

void
Block::remove_non_leader_transfers() {
  remove_transfers_if([](BlockTransfer* t) { return !t->is_leader(); });
}

// With no block set, release() takes its detached branch and lowers the counter raised here.
void
Block::create_dummy(BlockTransfer* transfer, PeerInfo* peerInfo, const Piece& piece) {
  transfer->set_peer_info(peerInfo);
  transfer->set_block(nullptr);
  transfer->set_piece(piece);
  transfer->set_state(BlockTransfer::state_erased);
  transfer->set_position(0);
  transfer->set_stall(0);
  transfer->set_failed_index(-1);

  if (peerInfo != nullptr)
    peerInfo->inc_transfer_counter();
}

void
Block::clear() {
  // Must come first: invalidate_transfer() throws for the current leader. After this a finished
  // leader is deleted as detached, and one still receiving is detached and cancelled.
  m_leader = nullptr;

  for (BlockTransfer* transfer : m_queued)
    invalidate_transfer(transfer);

  for (BlockTransfer* transfer : m_transfers)
    invalidate_transfer(transfer);

  m_queued.clear();
  m_transfers.clear();

  delete m_failedList;
  m_failedList = nullptr;

  // Each attached, unstalled transfer lowered the count while being invalidated, so a remainder
  // means the bookkeeping went wrong earlier.
  if (m_notStalled != 0)
    throw internal_error("Block::clear() m_stalled != 0.");
}

}  // namespace vandrel
