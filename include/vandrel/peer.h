#ifndef VANDREL_PEER_H
#define VANDREL_PEER_H

#include <cstdint>

#include "vandrel/export.h"

namespace vandrel {

class Bitfield;
class BlockTransfer;
class PeerConnectionBase;
class PeerInfo;
class Rate;

// The client's handle on one connected peer, as found in a download's
// ConnectionList. The peer connection derives from it, and the handle
// answers from the connection's state. The handle is valid until the
// connection list's disconnected signal for it has returned.
class VANDREL_EXPORT Peer {
public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The record of the peer's endpoint.
  PeerInfo* peer_info() { return m_peerInfo; }
  const PeerInfo* peer_info() const { return m_peerInfo; }

  // The connection itself.
  PeerConnectionBase* m_ptr();
  const PeerConnectionBase* c_ptr() const;

  bool is_encrypted() const;
  bool is_obfuscated() const;

  // We choke the peer; we are interested in its chunks.
  bool is_up_choked() const;
  bool is_up_interested() const;
  // The peer chokes us; no download slot is granted to us; we wait for
  // one; the peer is interested in our chunks.
  bool is_down_choked() const;
  bool is_down_choked_limited() const;
  bool is_down_queued() const;
  bool is_down_interested() const;

  // A snubbed peer is not unchoked for uploads.
  bool is_snubbed() const;
  void set_snubbed(bool snubbed);
  // The peer is never connected to again.
  void set_banned();

  // Piece data from and to the peer over the last 30 seconds, and the
  // estimate of the peer's own download rate from its haves.
  const Rate* down_rate() const;
  const Rate* up_rate() const;
  const Rate* peer_rate() const;

  // The chunks the peer has, and their count.
  virtual const Bitfield* bitfield() const = 0;
  uint32_t chunks_done() const;

  // Our requests waiting for the peer, and the peer's waiting for us.
  uint32_t incoming_queue_size() const;
  uint32_t outgoing_queue_size() const;

  // The block being received from the peer, else our first queued
  // request, else null.
  const BlockTransfer* transfer() const;

protected:
  Peer() = default;
  // Only the connection list deletes a connection.
  virtual ~Peer() = default;

  // Releases everything the connection holds in the download and the event
  // loop; the connection list calls it after the disconnected signal and
  // before it deletes the connection.
  virtual void cleanup() = 0;

  PeerInfo* m_peerInfo = nullptr;

private:
  friend class ConnectionList;
};

}  // namespace vandrel

#endif
