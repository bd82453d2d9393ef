#ifndef VANDREL_NET_SOCKET_DATAGRAM_H
#define VANDREL_NET_SOCKET_DATAGRAM_H

#include "net/socket_base.h"

namespace ulex {
class socket_address;
}

namespace vandrel {

// A UDP socket; the UDP trackers and the DHT server derive from it. The
// system results are returned unchanged for the caller to check.
class SocketDatagram : public SocketBase {
public:
  // One datagram into buffer, through recvfrom() filling in from when from
  // is given, else recv(). Throws internal_error "Tried to receive buffer
  // length 0" when length is 0.
  int read_datagram(void* buffer, unsigned int length, ulex::socket_address* from = nullptr);

  // One datagram from buffer, through sendto() to when to is given, else
  // send() on a connected socket. Throws internal_error "Tried to send
  // buffer length 0" when length is 0.
  int write_datagram(const void* buffer, unsigned int length, const ulex::socket_address* to = nullptr);
};

}  // namespace vandrel

#endif
