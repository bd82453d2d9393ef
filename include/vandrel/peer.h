#ifndef VANDREL_PEER_H
#define VANDREL_PEER_H

namespace vandrel {

class Bitfield;
class PeerInfo;

// The client's handle on one connected peer, as found in a download's
// ConnectionList. The peer connection derives from it and answers the
// handle's questions from its own state; the accessors of that state
// (choke and interest flags, rates, request queues, the transfer in
// progress) come with the connection. The handle is valid until the
// connection list's disconnected signal for it has returned.
class Peer {
public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The record of the peer's endpoint.
  PeerInfo* peer_info() { return m_peerInfo; }
  const PeerInfo* peer_info() const { return m_peerInfo; }

  // The chunks the peer has.
  virtual const Bitfield* bitfield() const = 0;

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

} // namespace vandrel

#endif
