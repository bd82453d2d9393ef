#ifndef VANDREL_CONNECTION_MANAGER_H
#define VANDREL_CONNECTION_MANAGER_H

#include <cstdint>
#include <sigc++/signal.h>
#include <sigc++/slot.h>
#include <utility>

#include "vandrel/export.h"

struct sockaddr;

namespace ulex {
class socket_address;
}

namespace vandrel {

class HashString;
class Listen;
class Throttle;

// The library-wide connection settings and the listening socket, reached
// through vandrel::connection_manager(). Settings are read when the next
// socket is set up; changing them leaves open sockets as they are.
class VANDREL_EXPORT ConnectionManager {
public:
  // Encryption policy bits of encryption_options().
  static constexpr uint32_t encryption_none = 0;                 // plaintext only
  static constexpr uint32_t encryption_allow_incoming = 0x01;    // accept either kind
  static constexpr uint32_t encryption_try_outgoing = 0x02;      // start encrypted
  static constexpr uint32_t encryption_require = 0x04;           // refuse plaintext
  static constexpr uint32_t encryption_require_RC4 = 0x08;       // RC4 for the whole stream
  static constexpr uint32_t encryption_enable_retry = 0x10;      // retry once the other way
  static constexpr uint32_t encryption_prefer_plaintext = 0x20;  // answer plaintext when offered
  static constexpr uint32_t encryption_use_proxy = 0x40;         // library-internal; never set it

  // The message argument of signal_handshake_log().
  static constexpr int handshake_incoming = 1;            // accepted into a handshake
  static constexpr int handshake_outgoing = 2;            // plaintext handshake started
  static constexpr int handshake_outgoing_encrypted = 3;  // encrypted handshake started
  static constexpr int handshake_outgoing_proxy = 4;      // started through the proxy
  static constexpr int handshake_success = 5;             // became a peer connection
  static constexpr int handshake_dropped = 6;             // done or refused, not connected
  static constexpr int handshake_failed = 7;
  static constexpr int handshake_retry_plaintext = 8;
  static constexpr int handshake_retry_encrypted = 9;

  // Allows an address when it returns non-zero.
  typedef sigc::slot<uint32_t, const sockaddr*> slot_filter_type;

  // (address, message, connection error code or 0, info hash or null).
  typedef sigc::signal<void, const sockaddr*, int, int, const HashString*> signal_handshake_type;

  // Called once with (address, 0) on success or (null, error code).
  typedef sigc::slot<void, const sockaddr*, int> slot_resolver_result_type;
  // Resolves (host, family, socket type) and calls the result slot; returns
  // the pending request's result slot, or null when none is pending.
  typedef sigc::slot<slot_resolver_result_type*, const char*, int, int, slot_resolver_result_type> slot_resolver_type;

  // The (upload, download) throttles for connections to an address.
  typedef std::pair<Throttle*, Throttle*> ThrottlePair;
  typedef sigc::slot<ThrottlePair, const sockaddr*> slot_throttle_type;

  ConnectionManager();
  // Closes the listening socket.
  ~ConnectionManager() noexcept(false);
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Sockets the library holds open, and the limit new connections respect.
  uint32_t size() const { return m_size; }
  uint32_t max_size() const { return m_maxSize; }
  void set_max_size(uint32_t n) { m_maxSize = n; }
  // True while size() is below max_size().
  bool can_connect() const { return m_size < m_maxSize; }

  // Called whenever the library opens or closes a socket.
  void inc_socket_count() { m_size++; }
  void dec_socket_count() { m_size--; }

  // The IP type-of-service byte for new peer sockets; 0 keeps the system's.
  uint32_t priority() const { return m_priority; }
  void set_priority(uint32_t p) { m_priority = p; }

  // SO_SNDBUF and SO_RCVBUF in bytes for new peer sockets; 0 keeps the
  // system's.
  uint32_t send_buffer_size() const { return m_sendBufferSize; }
  void set_send_buffer_size(uint32_t s) { m_sendBufferSize = s; }
  uint32_t receive_buffer_size() const { return m_receiveBufferSize; }
  void set_receive_buffer_size(uint32_t s) { m_receiveBufferSize = s; }

  // The encryption_* bits.
  uint32_t encryption_options() const { return m_encryptionOptions; }
  void set_encryption_options(uint32_t options) { m_encryptionOptions = options; }

  // The local address of outgoing peer sockets, the listening socket, the
  // DHT and UDP tracker sockets; any address by default.
  const sockaddr* bind_address() const;
  // Copies a 16-byte IPv4 address. Throws input_error "Tried to set a bind
  // address that is not an af_inet address." for another family, keeping
  // the old address.
  void set_bind_address(const sockaddr* sa);

  // The address reported to trackers as ours; any address by default.
  const sockaddr* local_address() const;
  // Throws input_error "Tried to set a local address that is not an af_inet
  // address." for a family other than AF_INET, keeping the old address.
  void set_local_address(const sockaddr* sa);

  // The HTTP proxy of outgoing peer connections; any address (none) by
  // default.
  const sockaddr* proxy_address() const;
  // Throws input_error "Tried to set a proxy address that is not an af_inet
  // address." for a family other than AF_INET, keeping the old address.
  void set_proxy_address(const sockaddr* sa);

  // Listens on the first free port from first to last on the bind address
  // and makes it the listen port; any socket listening before is closed
  // first. Returns false, leaving listen_port() as it was, when no port in
  // the range is free. Throws input_error "Tried to open listening port with
  // an invalid range." when first or last is 0 or first > last, and
  // resource_error "Could not allocate socket for listening." when no
  // socket can be made. Requires the library to be initialized.
  bool listen_open(uint16_t first, uint16_t last);
  // As listen_open(), on a free port the system chooses; listen_port()
  // says which. False only when the system has no port left.
  bool listen_open_any();
  // Stops listening; listen_port() keeps the last port.
  void listen_close();
  uint16_t listen_port() const { return m_listenPort; }

  // Non-zero when connections with the address are allowed: 1 without a
  // filter, 0 while the filter slot is blocked, else the filter's result.
  uint32_t filter(const sockaddr* sa);
  void set_filter(const slot_filter_type& s) { m_slotFilter = s; }

  // Reports each handshake event; connect to it.
  signal_handshake_type& signal_handshake_log() { return m_signalHandshakeLog; }

  // Name resolution for trackers and DHT bootstrap nodes. The built-in
  // resolver calls getaddrinfo() and therefore blocks the caller, and with
  // it the whole event loop, until the name service answers: clients
  // should install an asynchronous resolver of their own. It calls the
  // result slot (unless that is empty or blocked) before it returns, with
  // the first address found or with the getaddrinfo() error, EAI_NONAME
  // for a null or empty host name, and returns null.
  //
  // A resolver either answers before it returns and returns null, as the
  // built-in one does, or answers later and returns a pointer to its own
  // stored copy of the result slot. It gives such a later answer once, on
  // the library's thread from the client's loop (in a poll handler or
  // between passes), never from another thread and never before the call
  // has returned. The pointer stays valid until the resolver has answered
  // or has found that slot empty. The library abandons a pending request
  // by calling disconnect() on the pointed-to slot, which empties it; the
  // resolver must then never call it. An address given is an AF_INET
  // sockaddr_in, of which the library copies 16 bytes.
  slot_resolver_type& slot_resolver() { return m_slotResolver; }
  void set_resolver(const slot_resolver_type& s) { m_slotResolver = s; }

  // Per-address throttles for new connections; empty by default.
  slot_throttle_type& slot_address_throttle() { return m_slotAddressThrottle; }
  void set_address_throttle(const slot_throttle_type& s) { m_slotAddressThrottle = s; }

  // The listening socket; for the library's own wiring.
  Listen* listen() { return m_listen; }

private:
  // Makes the listening socket's port the listen port when opened; opened.
  bool take_listen_port(bool opened);

  uint32_t m_size = 0;
  uint32_t m_maxSize = 0;

  uint32_t m_priority = 8;
  uint32_t m_sendBufferSize = 0;
  uint32_t m_receiveBufferSize = 0;
  uint32_t m_encryptionOptions = encryption_none;

  ulex::socket_address* m_bindAddress;
  ulex::socket_address* m_localAddress;
  ulex::socket_address* m_proxyAddress;

  Listen* m_listen;
  uint16_t m_listenPort = 0;

  slot_filter_type m_slotFilter;
  signal_handshake_type m_signalHandshakeLog;
  slot_resolver_type m_slotResolver;
  slot_throttle_type m_slotAddressThrottle;
};

}  // namespace vandrel

#endif
