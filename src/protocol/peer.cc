/*
 * Gives clients a view of a connection without exposing its class. The calls read or change state
 * that lives in PeerConnectionBase, which m_ptr() and c_ptr() reach by a downcast, or in the
 * peer's record. Nothing is cached here, so an answer holds only until the connection next
 * changes.
 */
#include "vandrel/peer.h"

#include "protocol/peer_connection_base.h"
#include "vandrel/peer_info.h"

namespace vandrel {

PeerConnectionBase*
Peer::m_ptr() {
  // The cast is unchecked: it relies on the object really being a PeerConnectionBase, so a bare
  // Peer must not reach these calls.
  return static_cast<PeerConnectionBase*>(this);
}
const PeerConnectionBase*
Peer::c_ptr() const {
  return static_cast<const PeerConnectionBase*>(this);
}

bool
Peer::is_encrypted() const {
  return c_ptr()->m_encryption.is_encrypted();
}
bool
Peer::is_obfuscated() const {
  return c_ptr()->m_encryption.is_obfuscated();
}

bool
Peer::is_up_choked() const {
  return !c_ptr()->m_upChoke.unchoked();
}
bool
Peer::is_up_interested() const {
  return c_ptr()->m_upInterested;
}
bool
Peer::is_down_choked() const {
  return !c_ptr()->m_downUnchoked;
}
bool
Peer::is_down_interested() const {
  return c_ptr()->m_downInterested;
}

// Reports the slot that receive_download_choke() sets on our side, while is_down_choked() reads
// m_downUnchoked. should_request() needs both to be open before it asks for anything.
bool
Peer::is_down_choked_limited() const {
  return !c_ptr()->m_downChoke.unchoked();
}
bool
Peer::is_down_queued() const {
  return c_ptr()->m_downChoke.queued();
}

bool
Peer::is_snubbed() const {
  return c_ptr()->m_upChoke.snubbed();
}
void
Peer::set_snubbed(bool snubbed) {
  m_ptr()->set_upload_snubbed(snubbed);
}
void
Peer::set_banned() {
  m_peerInfo->set_failed_counter(PeerInfo::banned_failed_counter);
}

const Rate*
Peer::down_rate() const {
  return c_ptr()->m_downNode.rate();
}
const Rate*
Peer::up_rate() const {
  return c_ptr()->m_upNode.rate();
}
const Rate*
Peer::peer_rate() const {
  return c_ptr()->m_peerChunks.peer_rate();
}

uint32_t
Peer::chunks_done() const {
  return bitfield()->size_set();
}
uint32_t
Peer::incoming_queue_size() const {
  return c_ptr()->m_requestList.queued_size();
}
uint32_t
Peer::outgoing_queue_size() const {
  return uint32_t(c_ptr()->m_peerChunks.upload_queue()->size());
}

const BlockTransfer*
Peer::transfer() const {
  const RequestList& requests = c_ptr()->m_requestList;

  // A block being received goes before the queue; failing that the oldest queued one is shown, and
  // null when there is neither.
  if (requests.transfer() != nullptr)
    return requests.transfer();

  return requests.queued()->empty() ? nullptr : requests.queued()->front();
}

}  // namespace vandrel
