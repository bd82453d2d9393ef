#ifndef VANDREL_NET_SOCKET_BASE_H
#define VANDREL_NET_SOCKET_BASE_H

#include <cstddef>

#include "net/socket_fd.h"
#include "vandrel/event.h"

namespace vandrel {

// The event that owns a socket: the listening socket, and through
// SocketStream and SocketDatagram the handshakes, peer connections, UDP
// trackers and the DHT server. The owner opens the descriptor and sets it
// with set_fd(); before destruction it takes the socket out of the poll,
// closes it and resets it to -1.
class SocketBase : public Event {
public:
  static constexpr size_t null_buffer_size = 128 << 10;

  SocketBase() = default;
  // Throws internal_error "SocketBase::~SocketBase() called but m_fd is
  // still valid" when the descriptor is still 0 or more.
  ~SocketBase() noexcept(false) override;

  SocketFd get_fd() const { return SocketFd(m_fd); }
  void set_fd(SocketFd fd) { m_fd = fd.get_fd(); }

  // Takes the socket's read, write and error events out of the library's
  // poll and closes it there; the descriptor stays open for the owner.
  void remove_from_poll();

  // A throttle's quota came back: watch the socket for reading again, or
  // for writing again, in the library's poll.
  void receive_throttle_down_activate();
  void receive_throttle_up_activate();

  // Receives or sends exactly one byte of urgent data; true when one byte
  // moved.
  bool read_oob(void* buffer);
  bool write_oob(const void* buffer);

protected:
  // Where peer connections read the data they discard; shared by all.
  static char m_nullBuffer[null_buffer_size];
};

}  // namespace vandrel

#endif
