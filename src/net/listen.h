#ifndef VANDREL_NET_LISTEN_H
#define VANDREL_NET_LISTEN_H

#include <cstdint>
#include <sigc++/slot.h>

#include "net/socket_base.h"

namespace ulex {
class socket_address;
}

namespace vandrel {

// The listening socket for incoming peer connections, registered with the
// library's poll while open and counted in the connection manager's size.
// Requires an initialized library (vandrel::manager) while it is open.
class Listen : public SocketBase {
public:
  // Receives each accepted socket, which it owns from then on.
  typedef sigc::slot<void, SocketFd, const ulex::socket_address&> slot_connection;

  Listen() = default;
  // Closes the socket.
  ~Listen() noexcept(false) override;

  // Closes any open socket, then listens on the first port from first to
  // last that binds. Throws input_error "Tried to open listening port with
  // an invalid range." when first or last is 0 or first > last, input_error
  // "Listening socket must be bound to an inet or inet6 address." for a
  // bind address of another family, and resource_error "Could not allocate
  // socket for listening." when no socket can be set up. Returns false,
  // closed, when no port in the range is free. Only an AF_INET bind address
  // can be bound; an AF_INET6 one leaves every port failing.
  bool open(uint16_t first, uint16_t last, const ulex::socket_address* bind_address);
  // As open(), on a port the system chooses (a bind to port 0); port()
  // then says which. False, closed, only when the system has none left.
  bool open_any(const ulex::socket_address* bind_address);

  // Takes the socket out of the poll, uncounts and closes it; no effect when
  // closed.
  void close();

  // The port listened on, 0 while closed.
  uint64_t port() const { return m_port; }

  slot_connection& slot_incoming() { return m_slotIncoming; }

  // Accepts every pending connection and hands each to slot_incoming().
  void event_read() override;
  // Throw internal_error "Listener does not support write()." and
  // "Listener port received an error event.".
  void event_write() override;
  void event_error() override;

private:
  // open() after the range is checked; first = last = 0 for any port.
  bool open_range(uint16_t first, uint16_t last, const ulex::socket_address* bind_address);
  // A fresh non-blocking socket with address reuse as the descriptor;
  // throws resource_error when the system gives none.
  void open_socket();
  // Binds and listens on each port in turn; true at the first that works,
  // with the port bound kept.
  bool bind_range(uint16_t first, uint16_t last, const ulex::socket_address* bind_address);
  void close_fd();

  uint64_t m_port = 0;  // 0 while closed
  slot_connection m_slotIncoming;
};

}  // namespace vandrel

#endif
