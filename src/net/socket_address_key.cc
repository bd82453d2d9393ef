/*
 * Orders socket addresses by host alone, so that records can be looked up without knowing the
 * port.
 */
#include "net/socket_address_key.h"

#include <netinet/in.h>

#include "vandrel/exceptions.h"

namespace vandrel {

bool
socket_address_less(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family)
    return a->sa_family < b->sa_family;

  if (a->sa_family != AF_INET)
    throw internal_error("socket_address_key(...) tried to compare an invalid family type.");

  return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) <
         ntohl(reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr);
}

bool
socket_address_less_ruz(const ulex::socket_address& a, const ulex::socket_address& b) {
  return socket_address_less(a.c_sockaddr(), b.c_sockaddr());
}

}  // namespace vandrel
