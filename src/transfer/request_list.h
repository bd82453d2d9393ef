#ifndef VANDREL_TRANSFER_REQUEST_LIST_H
#define VANDREL_TRANSFER_REQUEST_LIST_H

#include <cstdint>
#include <deque>

#include "transfer/piece.h"

namespace vandrel {

class BlockTransfer;
class Delegator;
class PeerChunks;

// One connection's requests to its peer: those sent and not yet answered
// (queued, in request order), those given up on whose data may still
// arrive (canceled), and the transfer receiving data now. It asks the
// download's delegator for new blocks and turns incoming piece messages
// into block transfer events. Every transfer it holds is released by
// clear(), at the latest when the list is destroyed.
class RequestList {
public:
  typedef std::deque<BlockTransfer*> queue_type;

  RequestList() = default;
  ~RequestList() { clear(); }
  RequestList(const RequestList&) = delete;
  RequestList& operator=(const RequestList&) = delete;

  // Set by the connection before the first request.
  Delegator* delegator() { return m_delegator; }
  void set_delegator(Delegator* delegator) { m_delegator = delegator; }
  PeerChunks* peer_chunks() { return m_peerChunks; }
  void set_peer_chunks(PeerChunks* peerChunks) { m_peerChunks = peerChunks; }

  // The next piece to request, now queued, or null when the delegator has
  // none for the peer. When it has none, the canceled requests (those the
  // peer dropped when it choked us) are released first and their blocks
  // may be asked of it again.
  const Piece* delegate();

  // A piece message with this header arrived. True when its data is to be
  // received into its block, false when it is to be read and thrown away
  // (nobody asked for it, or its block dropped the request). Peers answer
  // out of order, so the requests queued before it stay queued; they count
  // as overtaken until answered. Throws internal_error while a transfer
  // is in progress, and communication_error "Peer sent a piece with wrong,
  // non-zero, length." when it answers a request with another length.
  bool downloading(const Piece& piece);

  // The current transfer received all its data. Throws internal_error
  // when there is none or it is detached.
  void finished();
  // The current piece was read and thrown away. Throws internal_error when
  // there is no current transfer.
  void skipped();
  // The current non-leader transfer's data differs from the chunk: the
  // rest of the piece is read and thrown away. Throws internal_error when
  // there is no current transfer.
  void transfer_dissimilar();

  // The peer sent nothing for too long: the current and queued transfers
  // count a stall.
  void stall();
  // The peer choked us: canceled requests are released, and queued ones,
  // counted stalled, become the canceled ones.
  void cancel();
  // Releases everything: the current, queued and canceled transfers.
  void clear();

  // Gives up the requests the peer seems to have dropped: all queued ones
  // when all is set, else those that were overtaken already at the previous
  // call and are still unanswered. A cancel for each is queued for the
  // peer and its block is free to be requested again. Returns how many.
  uint32_t release_lost(bool all);

  // Some queued request is for chunk index.
  bool has_index(uint32_t index) const;
  // The peer has some chunk that is in transfer.
  bool is_interested_in_active() const;

  // Requests to keep outstanding at the peer's download rate in bytes per
  // second; fewer in the endgame; never more than max_pipe_size.
  uint32_t calculate_pipe_size(uint32_t rate) const;

  // The most requests kept outstanding at one peer: the queue length that
  // peers keep for one another unless they say otherwise. Peers drop
  // requests past their queue without a word.
  static constexpr uint32_t max_pipe_size = 250;

  uint32_t queued_size() const { return static_cast<uint32_t>(m_queued.size()); }
  // The queued requests whose blocks still want their data: what fills the
  // pipe. One that its block dropped (another peer brought the block) had
  // its cancel sent, and a peer that honours it never answers; it stays
  // queued only to take data already on its way.
  uint32_t outstanding_size() const;
  uint32_t canceled_size() const { return static_cast<uint32_t>(m_canceled.size()); }
  const queue_type* queued() const { return &m_queued; }
  const queue_type* canceled() const { return &m_canceled; }

  // The transfer receiving data, or null.
  BlockTransfer* transfer() { return m_transfer; }
  const BlockTransfer* transfer() const { return m_transfer; }
  bool is_downloading() const { return m_transfer != nullptr; }

  // The chunk of the last delegated block; -1 before the first.
  int32_t affinity() const { return m_affinity; }

private:
  // The answer to the queued request at position arrived.
  void passed_over(uint32_t position);
  // A detached transfer for piece whose data is thrown away.
  BlockTransfer* make_dummy(const Piece& piece);

  Delegator* m_delegator = nullptr;
  PeerChunks* m_peerChunks = nullptr;
  BlockTransfer* m_transfer = nullptr;
  int32_t m_affinity = -1;
  queue_type m_queued;
  queue_type m_canceled;
  uint32_t m_overtaken = 0;  // leading queued requests that later answers passed
  uint32_t m_suspect = 0;    // of those, the ones overtaken at the last release_lost()
};

}  // namespace vandrel

#endif
