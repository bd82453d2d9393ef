#ifndef VANDREL_PEER_INFO_H
#define VANDREL_PEER_INFO_H

#include <cstdint>
#include <sys/socket.h>

#include "vandrel/client_info.h"
#include "vandrel/export.h"
#include "vandrel/hash_string.h"

namespace ulex {
class socket_address;
}

namespace vandrel {

class PeerConnectionBase;

// What a download knows of one peer endpoint: its address, what its last
// handshake told, and the strikes and times by which the download decides
// whether to connect to it again. Records are owned by the download's
// PeerList.
class VANDREL_EXPORT PeerInfo {
public:
  // A handshake or connection owns the record.
  static constexpr int flag_connected = 0x01;
  // The current or last connection was accepted, not initiated.
  static constexpr int flag_incoming = 0x02;
  // A handshake is in progress on the record.
  static constexpr int flag_handshake = 0x04;
  // Initial seeding holds further offers to the peer back.
  static constexpr int flag_blocked = 0x08;
  // Initial seeding repeats its outstanding offer after a reconnect.
  static constexpr int flag_restart = 0x10;

  static constexpr unsigned int size_options = 8;

  // The strikes a peer may have and still be connected to; one more drops
  // its connection. A ban sets banned_failed_counter.
  static constexpr uint32_t max_failed_counter = 3;
  static constexpr uint32_t banned_failed_counter = 64;

  // Where the download learned of the peer it last connected to on the
  // record: an address a tracker or a peer's ut_pex gave, a connection the
  // peer opened, or an address the client gave (Download::add_peer).
  enum source_type : uint8_t { source_unknown, source_tracker, source_pex, source_incoming, source_given };

  // A free record for the address (copied): flags, counters, times, listen
  // port and connection zero; id, client info and options unset.
  explicit PeerInfo(const sockaddr* address);
  // Throws internal_error while block transfers still refer to the record
  // or initial seeding has it blocked.
  ~PeerInfo() noexcept(false);
  PeerInfo(const PeerInfo&) = delete;
  PeerInfo& operator=(const PeerInfo&) = delete;

  int flags() const { return m_flags; }
  void set_flags(int flags) { m_flags |= flags; }
  void unset_flags(int flags) { m_flags &= ~flags; }

  bool is_connected() const { return m_flags & flag_connected; }
  bool is_incoming() const { return m_flags & flag_incoming; }
  bool is_handshake() const { return m_flags & flag_handshake; }
  bool is_blocked() const { return m_flags & flag_blocked; }
  bool is_restart() const { return m_flags & flag_restart; }

  source_type source() const { return m_source; }
  void set_source(source_type source) { m_source = source; }

  // The peer id from the last handshake.
  const HashString& id() const { return m_id; }
  HashString& mutable_id() { return m_id; }

  // The client decoded from the id; the unknown row until a handshake
  // succeeds.
  const ClientInfo& client_info() const { return m_clientInfo; }
  ClientInfo& mutable_client_info() { return m_clientInfo; }

  // The size_options reserved bytes of the last handshake: byte 5 bit 0x10
  // is the extension protocol, byte 7 bit 0x01 the DHT.
  const char* options() const { return m_options; }
  char* mutable_options() { return m_options; }

  // Strikes against the peer; above max_failed_counter it is not connected
  // to.
  uint32_t failed_counter() const { return m_failedCounter; }
  void set_failed_counter(uint32_t n) { m_failedCounter = n; }
  void inc_failed_counter() { m_failedCounter++; }

  // Block transfers of the peer still registered with blocks in transfer.
  uint32_t transfer_counter() const { return m_transferCounter; }
  void inc_transfer_counter() { m_transferCounter++; }
  void dec_transfer_counter() { m_transferCounter--; }

  // Seconds of the cached clock: when a connection was last added or
  // removed, and when the record was last handed to a handshake.
  uint32_t last_connection() const { return m_lastConnection; }
  void set_last_connection(uint32_t seconds) { m_lastConnection = seconds; }
  uint32_t last_handshake() const { return m_lastHandshake; }
  void set_last_handshake(uint32_t seconds) { m_lastHandshake = seconds; }

  // The port the peer listens on, host byte order; 0 when unknown.
  uint16_t listen_port() const { return m_listenPort; }
  void set_listen_port(uint16_t port) { m_listenPort = port; }

  // The endpoint; its port is that of the current connection.
  const sockaddr* socket_address() const;
  // The same address as the library's value type.
  const ulex::socket_address* address() const { return m_address; }
  // Sets the address's port (host byte order given) when it is AF_INET.
  void set_port(uint16_t port);

  // The live connection; null when there is none.
  PeerConnectionBase* connection() { return m_connection; }
  void set_connection(PeerConnectionBase* connection) { m_connection = connection; }

private:
  int m_flags;
  HashString m_id;
  ClientInfo m_clientInfo;
  char m_options[size_options];
  uint32_t m_failedCounter;
  uint32_t m_transferCounter;
  uint32_t m_lastConnection;
  uint32_t m_lastHandshake;
  uint16_t m_listenPort;
  source_type m_source = source_unknown;
  ulex::socket_address* m_address;   // owned
  PeerConnectionBase* m_connection;  // owned by the ConnectionList
};

}  // namespace vandrel

#endif
