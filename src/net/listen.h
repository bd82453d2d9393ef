#ifndef VANDREL_NET_LISTEN_H
#define VANDREL_NET_LISTEN_H

#include <sigc++/slot.h>

#include "net/socket_fd.h"

namespace ulex {
class socket_address;
}

namespace vandrel {

// The listening socket for incoming peer connections. It does not listen
// yet; it holds the handler that accepted connections go to.
class Listen {
public:
  typedef sigc::slot<void, SocketFd, const ulex::socket_address&> slot_connection;

  Listen() = default;
  Listen(const Listen&) = delete;
  Listen& operator=(const Listen&) = delete;

  uint64_t port() const { return m_port; }

  slot_connection& slot_incoming() { return m_slotIncoming; }

private:
  uint64_t m_port = 0;  // 0 while closed
  slot_connection m_slotIncoming;
};

} // namespace vandrel

#endif
