/*
 * Follows each block asked of one peer from its request to the end of its data. delegate() appends
 * a transfer to m_queued, and downloading() moves the one the peer answers into m_transfer, or
 * puts a dummy there when the data is unwanted. finished() or skipped() must then empty m_transfer
 * before the next header is taken. cancel() parks unanswered requests in m_canceled, where a late
 * answer can still claim them. m_overtaken and m_suspect count requests at the front of m_queued,
 * so whatever removes queued entries must adjust both.
 */
#include "transfer/request_list.h"

#include <algorithm>

#include "protocol/peer_chunks.h"
#include "transfer/block.h"
#include "transfer/block_transfer.h"
#include "transfer/delegator.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

void
release_all(RequestList::queue_type* queue) {
  for (BlockTransfer* transfer : *queue)
    Block::release(transfer);

  queue->clear();
}

RequestList::queue_type::iterator
find_piece(RequestList::queue_type* queue, const Piece& piece) {
  // Length is left out of the match on purpose: downloading() compares it afterwards and treats a
  // mismatch separately from an unknown piece.
  return std::find_if(queue->begin(), queue->end(), [&piece](BlockTransfer* transfer) {
    return transfer->piece().index() == piece.index() && transfer->piece().offset() == piece.offset();
  });
}

}  // namespace

// Blocks are asked of a peer once at a time, so what its choke dropped
// waits in canceled, free for other peers, until it is all that is left.
const Piece*
RequestList::delegate() {
  BlockTransfer* transfer = m_delegator->delegate(m_peerChunks, m_affinity);

  if (transfer == nullptr && !m_canceled.empty()) {
    release_all(&m_canceled);
    transfer = m_delegator->delegate(m_peerChunks, m_affinity);
  }

  if (transfer == nullptr)
    return nullptr;

  m_affinity = static_cast<int32_t>(transfer->index());
  m_queued.push_back(transfer);
  return &transfer->piece();
}

bool
RequestList::downloading(const Piece& piece) {
  if (m_transfer != nullptr)
    throw internal_error("RequestList::downloading(...) m_transfer != NULL.");

  queue_type::iterator itr = find_piece(&m_queued, piece);

  if (itr != m_queued.end()) {
    // The position has to be taken before erase(), while the answered request still has its place
    // in the queue.
    passed_over(static_cast<uint32_t>(itr - m_queued.begin()));
    m_transfer = *itr;
    m_queued.erase(itr);

  } else if ((itr = find_piece(&m_canceled, piece)) != m_canceled.end()) {
    // The overtaken counts describe m_queued only, so an answer to a canceled request leaves them
    // alone.
    m_transfer = *itr;
    m_canceled.erase(itr);

  } else {
    m_transfer = make_dummy(piece);
    return false;
  }

  // The transfer is already in m_transfer here, so clear() still releases it if the throw ends the
  // connection. A zero length gives the request up and leaves an empty dummy for skipped().
  if (piece.length() != m_transfer->piece().length()) {
    if (piece.length() != 0)
      throw communication_error("Peer sent a piece with wrong, non-zero, length.");

    Block::release(m_transfer);
    m_transfer = make_dummy(piece);
    return false;
  }

  if (!m_transfer->is_valid())
    return false;

  m_transfer->block()->transfering(m_transfer);
  return true;
}

void
RequestList::finished() {
  if (m_transfer == nullptr)
    throw internal_error("RequestList::finished() called but no transfer is in progress.");

  if (!m_transfer->is_valid())
    throw internal_error("RequestList::finished() called but transfer is invalid.");

  // m_transfer is emptied first because the call below can run the completed hook, which must not
  // find this transfer still in progress.
  BlockTransfer* transfer = m_transfer;
  m_transfer = nullptr;
  m_delegator->transfer_list()->finished(transfer);
}

void
RequestList::skipped() {
  if (m_transfer == nullptr)
    throw internal_error("RequestList::skip() called but no transfer is in progress.");

  Block::release(m_transfer);
  m_transfer = nullptr;
}

void
RequestList::transfer_dissimilar() {
  if (m_transfer == nullptr)
    throw internal_error("RequestList::transfer_dissimilar() called but no transfer is in progress.");

  // The dummy takes over piece and position, so reading goes on where it stopped: after 4096 of
  // 16384 bytes, 12288 are still to be thrown away.
  BlockTransfer* dummy = make_dummy(m_transfer->piece());
  dummy->set_position(m_transfer->position());

  m_transfer->block()->transfer_dissimilar(m_transfer);
  m_transfer = dummy;
}

void
RequestList::stall() {
  if (m_transfer != nullptr)
    Block::stalled(m_transfer);

  for (BlockTransfer* transfer : m_queued)
    Block::stalled(transfer);
}

void
RequestList::cancel() {
  // Releasing the old canceled requests first means the swap below leaves m_queued empty.
  // m_transfer is untouched, so a piece already arriving can still complete.
  release_all(&m_canceled);

  for (BlockTransfer* transfer : m_queued)
    Block::stalled(transfer);

  m_canceled.swap(m_queued);
  m_overtaken = m_suspect = 0;
}

void
RequestList::clear() {
  if (m_transfer != nullptr)
    skipped();

  release_all(&m_queued);
  release_all(&m_canceled);
  m_overtaken = m_suspect = 0;
}

uint32_t
RequestList::release_lost(bool all) {
  const uint32_t count = all ? queued_size() : m_suspect;

  for (uint32_t i = 0; i != count; ++i) {
    BlockTransfer* transfer = m_queued.front();
    m_queued.pop_front();

    // A detached transfer had its cancel sent when its block dropped it.
    if (transfer->is_valid())
      m_peerChunks->cancel_queue()->push_back(transfer->piece());
    Block::release(transfer);
  }

  // With 3 overtaken and 2 suspect, a call releases 2 and leaves 1 overtaken, which becomes the
  // suspect for the next call. The min() matters when all is set, as count can then exceed
  // m_overtaken.
  m_overtaken -= std::min(count, m_overtaken);
  m_suspect = m_overtaken;
  return count;
}

uint32_t
RequestList::outstanding_size() const {
  return static_cast<uint32_t>(std::count_if(m_queued.begin(), m_queued.end(),
                                             [](const BlockTransfer* transfer) { return transfer->is_valid(); }));
}

bool
RequestList::has_index(uint32_t index) const {
  return std::any_of(m_queued.begin(), m_queued.end(),
                     [index](const BlockTransfer* transfer) { return transfer->index() == index; });
}

bool
RequestList::is_interested_in_active() const {
  const TransferList* transfers = m_delegator->transfer_list();

  return std::any_of(transfers->begin(), transfers->end(),
                     [this](const BlockList* blockList) { return m_peerChunks->bitfield()->get(blockList->index()); });
}

uint32_t
RequestList::calculate_pipe_size(uint32_t rate) const {
  uint32_t size;

  // A rate of 20480 gives 22 requests normally and 4 in the endgame. A rate of 0 still gives 2 or
  // 1, so a peer that has sent nothing yet is asked for something.
  if (m_delegator->is_aggressive())
    size = rate < 10240 ? rate / 5120 + 1 : rate / 10240 + 2;
  else
    size = rate < 20480 ? rate / 1024 + 2 : rate / 5120 + 18;

  return std::min(size, max_pipe_size);
}

// Overtaken requests are always a prefix of the queue: every request
// sent before an overtaken one was sent before the answered one too.
void
RequestList::passed_over(uint32_t position) {
  // If the third of four requests is answered (position 2), the two before it become overtaken. If
  // the second is answered next (position 1), it was one of those, so the count drops to 1.
  // Suspects lie within the overtaken prefix, so only the second case can change them.
  if (position >= m_overtaken) {
    m_overtaken = position;
    return;
  }

  m_overtaken--;
  if (position < m_suspect)
    m_suspect--;
}

BlockTransfer*
RequestList::make_dummy(const Piece& piece) {
  BlockTransfer* dummy = new BlockTransfer;
  Block::create_dummy(dummy, m_peerChunks->peer_info(), piece);
  return dummy;
}

}  // namespace vandrel
