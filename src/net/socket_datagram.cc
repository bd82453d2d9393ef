/*
 * Sends and receives single UDP datagrams, choosing the addressed or the connected system call by
 * whether an address is given.
 */
#include "net/socket_datagram.h"

#include <sys/socket.h>

#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

namespace vandrel {

int
SocketDatagram::read_datagram(void* buffer, unsigned int length, ulex::socket_address* from) {
  if (length == 0)
    throw internal_error("Tried to receive buffer length 0");

  if (from == nullptr)
    return ::recv(m_fd, buffer, length, 0);

  // On entry this is the room available at from; the kernel overwrites it with the sender's
  // address length, which is not passed on.
  socklen_t from_length = sizeof(ulex::socket_address);
  return ::recvfrom(m_fd, buffer, length, 0, from->c_sockaddr(), &from_length);
}

int
SocketDatagram::write_datagram(const void* buffer, unsigned int length, const ulex::socket_address* to) {
  if (length == 0)
    throw internal_error("Tried to send buffer length 0");

  if (to == nullptr)
    return ::send(m_fd, buffer, length, 0);

  return ::sendto(m_fd, buffer, length, 0, to->c_sockaddr(), sizeof(ulex::socket_address));
}

}  // namespace vandrel
