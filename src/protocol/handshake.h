#ifndef VANDREL_PROTOCOL_HANDSHAKE_H
#define VANDREL_PROTOCOL_HANDSHAKE_H

#include <cstdint>

#include "net/socket_stream.h"
#include "protocol/handshake_encryption.h"
#include "protocol/peer_wire.h"
#include "protocol/protocol_buffer.h"
#include "ulex/priority_queue.h"
#include "ulex/socket_address.h"
#include "vandrel/bitfield.h"

namespace vandrel {

class DownloadMain;
class HandshakeManager;
class PeerInfo;
class ProtocolExtension;

// One connection, incoming or outgoing, on its way to becoming a peer
// connection: an optional proxy CONNECT, the 68-byte BitTorrent handshake,
// and the peer's first messages (its bitfield) while ours are written. It
// ends by calling its manager's receive_succeeded or receive_failed, which
// take it out of the poll and delete it; the deadline calls
// receive_timeout.
//
// Everything the peer sends is checked here: bytes that break the protocol
// end the handshake as handshake_failed or handshake_dropped with a
// connection error code, never as an internal_error.
class Handshake : public SocketStream {
public:
  enum State {
    INACTIVE,
    CONNECTING,
    POST_HANDSHAKE,  // reading done, our bitfield written; the last messages go out
    PROXY_CONNECT,
    PROXY_DONE,
    READ_ENC_KEY,  // incoming: a plaintext header, or the peer's key
    READ_ENC_SYNC,
    READ_ENC_SKEY,
    READ_ENC_NEGOT,
    READ_ENC_PAD,
    READ_ENC_IA,
    READ_INFO,  // protocol header, reserved bytes, info hash
    READ_PEER,  // peer id
    READ_MESSAGE,
    READ_BITFIELD,
    READ_EXT
  };

  static constexpr uint32_t buffer_size = 1249;
  // Reserved byte 5: the extension protocol.
  static constexpr uint8_t extension_protocol_bit = 0x10;

  typedef ProtocolBuffer<buffer_size> Buffer;

  // Takes the descriptor, which the manager opened or accepted and counted.
  // The handshake is inactive until initialize_incoming or
  // initialize_outgoing.
  Handshake(SocketFd fd, HandshakeManager* manager, int encryption_options);
  // Throws internal_error "Handshake dtor called but m_fd is still open."
  // and "Handshake m_taskTimeout bork bork bork." when not torn down.
  ~Handshake() noexcept(false) override;

  // Starts reading from the peer at address, with a 60-second deadline.
  void initialize_incoming(const ulex::socket_address& address);
  // Waits for the pending connect to address; the record, already claimed
  // from the download's peer list, is marked as in a handshake.
  void initialize_outgoing(const ulex::socket_address& address, DownloadMain* download, PeerInfo* peer_info);

  // Inactive, deadline off, out of the poll; the descriptor stays open.
  void deactivate_connection();
  // For a handshake handed over to a connection: forgets the record and the
  // descriptor without releasing or closing them.
  void release_connection();
  // Closes and uncounts the descriptor and releases a claimed record.
  void destroy_connection();

  State state() const { return m_state; }
  bool is_active() const { return m_state != INACTIVE; }
  bool is_incoming() const { return m_incoming; }

  const ulex::socket_address* address() const { return &m_address; }
  // Null for an incoming handshake until the info hash is read.
  DownloadMain* download() { return m_download; }
  // Null for an incoming handshake until the peer id is read.
  PeerInfo* peer_info() { return m_peerInfo; }
  // The peer's chunks once reading is done, sized to the download.
  Bitfield* bitfield() { return &m_bitfield; }
  HandshakeEncryption* encryption() { return &m_encryption; }
  ProtocolExtension* extensions() { return m_extensions; }
  // Bytes read past the handshake, left for the connection.
  Buffer* read_buffer() { return &m_readBuffer; }
  // When the peer id was read.
  ulex::timer initialized_time() const { return m_initializedTime; }
  // When the handshake was made, on accept or connect.
  ulex::timer started_time() const { return m_startedTime; }

  ulex::priority_item* task_timeout() { return &m_taskTimeout; }

  void event_read() override;
  void event_write() override;
  // Throws internal_error "Handshake::event_error() called on an inactive
  // handshake." when inactive; otherwise the handshake fails.
  void event_error() override;

private:
  void run_step(void (Handshake::*step)());

  // The socket's read and write, with the bytes counted as unthrottled use
  // of the global download and upload throttles.
  uint32_t read_counted(void* buffer, uint32_t length);
  uint32_t write_counted(const void* buffer, uint32_t length);

  // The read steps of each state; each returns true when the next state
  // can run at once, false when it waits for bytes or reading is done.
  void read_steps();
  bool read_proxy_connect();
  bool read_encryption_key();
  bool read_encryption_sync();
  bool read_encryption_skey();
  bool read_encryption_negotiation();
  bool read_encryption_pad();
  bool read_encryption_ia();
  // The crypto method chosen from the initiator's offer, or a failure.
  uint32_t select_crypto(uint32_t provide) const;
  void finish_encryption();
  void prepare_key_plus_pad();
  void prepare_encrypted_request();
  // Decrypts what is still encrypted of the n bytes at the read position.
  void decrypt_read_buffer(uint32_t n);
  // Encrypts what was written since the last call, under our stream.
  void settle_write_buffer();
  bool read_info();
  bool read_peer();
  bool read_message();
  bool read_bitfield();
  bool start_extension(const peer_wire::Message& frame);
  bool read_extension();
  void read_done();

  void write_step();
  void start_handshake();
  void write_bitfield();
  void prepare_post_handshake();
  void write_done();

  // Reads up to the size bytes a step needs; true when they are there.
  bool fill_read_buffer(uint32_t size);
  // Sends what the write buffer holds; true when it is empty.
  bool flush_write_buffer();

  void prepare_proxy_connect();
  void prepare_handshake();
  void prepare_extension_handshake();
  // The peer's reserved bytes announce the extension protocol.
  bool speaks_extensions() const;
  // Our extension handshake went out and the peer's is still due.
  bool awaits_extension_handshake() const;
  // We send our bitfield, rather than a keep-alive, to the peer.
  bool sends_bitfield() const;
  uint32_t bitfield_bytes() const;
  void schedule_timeout(int seconds);
  void insert_write_now();

  State m_state = INACTIVE;
  HandshakeManager* m_manager;
  PeerInfo* m_peerInfo = nullptr;
  DownloadMain* m_download = nullptr;
  Bitfield m_bitfield;

  ulex::priority_item m_taskTimeout;
  ulex::timer m_initializedTime;
  ulex::timer m_startedTime;

  uint32_t m_readCounter = 0;    // bytes of the peer's bitfield read
  uint32_t m_extensionSize = 0;  // the extension message being read: its id byte and payload
  uint32_t m_writeCounter = 0;   // bytes of our bitfield written
  bool m_readDone = false;
  bool m_writeDone = false;
  bool m_incoming = false;

  ulex::socket_address m_address;
  char m_options[peer_wire::reserved_size] = {};  // the peer's reserved bytes
  HandshakeEncryption m_encryption;
  ProtocolExtension* m_extensions;  // the shared default (not owned) or our own

  Buffer m_readBuffer;
  Buffer m_writeBuffer;
  uint32_t m_plainEnd = 0;      // read buffer bytes before this offset are plaintext
  uint32_t m_writeSettled = 0;  // write buffer bytes before this offset are final
};

}  // namespace vandrel

#endif
