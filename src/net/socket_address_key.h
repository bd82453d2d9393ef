#ifndef VANDREL_NET_SOCKET_ADDRESS_KEY_H
#define VANDREL_NET_SOCKET_ADDRESS_KEY_H

#include <sys/socket.h>

#include "ulex/socket_address.h"

namespace vandrel {

// The host order: by family, then, for AF_INET, by the IPv4 address as a
// number; ports are ignored, so one host on two ports is equivalent. Throws
// internal_error for two equal families other than AF_INET.
bool socket_address_less(const sockaddr* a, const sockaddr* b);

// socket_address_less on values.
bool socket_address_less_ruz(const ulex::socket_address& a, const ulex::socket_address& b);

// Key of the per-download peer table, ordered by socket_address_less. It
// points at the address held by the peer record it indexes and must not
// outlive it.
class socket_address_key {
public:
  explicit socket_address_key(const sockaddr* sa) : m_sockaddr(sa) {}

  const sockaddr* c_sockaddr() const { return m_sockaddr; }

  bool operator<(const socket_address_key& rhs) const { return socket_address_less(m_sockaddr, rhs.m_sockaddr); }

private:
  const sockaddr* m_sockaddr;  // not owned
};

}  // namespace vandrel

#endif
