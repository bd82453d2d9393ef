#ifndef VANDREL_PROTOCOL_PEER_CONNECTION_BASE_H
#define VANDREL_PROTOCOL_PEER_CONNECTION_BASE_H

#include "net/socket_stream.h"
#include "protocol/encryption_info.h"
#include "protocol/protocol_buffer.h"
#include "ulex/timer.h"
#include "vandrel/bitfield.h"
#include "vandrel/peer.h"

namespace vandrel {

class DownloadMain;
class PeerInfo;
class ProtocolExtension;

// The established connection with one peer of a download, made by the
// download's connection factory from a successful handshake. No message is
// exchanged yet: the connection holds what the handshake learnt, discards
// whatever the peer sends and ends when the peer closes.
class PeerConnectionBase : public Peer, public SocketStream {
public:
  typedef ProtocolBuffer<512> Buffer;

  PeerConnectionBase() = default;
  // Cleans up first when the connection list deletes it without clean-up.
  ~PeerConnectionBase() noexcept override;

  // Takes the handshake's socket, which the handshake took out of the poll,
  // and watches it for reading; takes the peer's bitfield (leaving the
  // argument empty), a copy of the encryption state and the extension
  // object. Throws internal_error "Tried to re-set
  // PeerConnection." when a socket is set already and
  // "PeerConnectionBase::set(...) received bad input." for an invalid one.
  void initialize(DownloadMain* download, PeerInfo* peer_info, SocketFd fd, Bitfield* bitfield,
                  EncryptionInfo* encryption, ProtocolExtension* extensions);

  // Takes the socket out of the poll, closes and uncounts it; nothing when
  // closed.
  void cleanup() override;

  const Bitfield* bitfield() const override { return &m_bitfield; }
  const EncryptionInfo* encryption() const { return &m_encryption; }
  ProtocolExtension* extensions() { return m_extensions; }
  DownloadMain* download() { return m_download; }

  // Bytes the handshake read past its end, the start of the peer's first
  // message; the message loop reads on from here.
  Buffer* read_buffer() { return &m_readBuffer; }

  // Chunks completed from this time on are to be announced to the peer.
  ulex::timer have_timer() const { return m_haveTimer; }
  void set_have_timer(ulex::timer t) { m_haveTimer = t; }

  // Reads and discards; a closed or failed socket erases the connection
  // from its download's list, which deletes it.
  void event_read() override;
  void event_write() override;
  // Erases the connection from its download's list.
  void event_error() override;

private:
  DownloadMain* m_download = nullptr;
  Buffer m_readBuffer;
  Bitfield m_bitfield;
  EncryptionInfo m_encryption;
  ProtocolExtension* m_extensions = nullptr;
  ulex::timer m_haveTimer;
};

} // namespace vandrel

#endif
