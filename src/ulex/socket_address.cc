/*
 * Wraps an IPv4 socket address, taking and returning host byte order while storing network order.
 * Most accessors check the family first and give 0, an empty string or no effect when it is not
 * AF_INET.
 */
#include "ulex/socket_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace ulex {

socket_address
socket_address::make_inet(uint32_t address, uint16_t port) {
  socket_address result;
  result.m_sockaddr.sin_family = AF_INET;
  result.m_sockaddr.sin_addr.s_addr = htonl(address);
  result.m_sockaddr.sin_port = htons(port);
  return result;
}

socket_address
socket_address::from_sockaddr(const sockaddr* sa) {
  socket_address result;
  // Copies the full size of m_sockaddr whatever the family, so sa must point to at least that many
  // readable bytes.
  std::memcpy(&result.m_sockaddr, sa, sizeof(result.m_sockaddr));
  return result;
}

bool
socket_address::is_valid() const {
  // Zero is the same in either byte order, so no conversion is needed.
  return family() == AF_INET && m_sockaddr.sin_port != 0 && m_sockaddr.sin_addr.s_addr != 0;
}

uint16_t
socket_address::port() const {
  return family() == AF_INET ? ntohs(m_sockaddr.sin_port) : 0;
}

void
socket_address::set_port(uint16_t port) {
  if (family() == AF_INET)
    m_sockaddr.sin_port = htons(port);
}

uint32_t
socket_address::address() const {
  return family() == AF_INET ? ntohl(m_sockaddr.sin_addr.s_addr) : 0;
}

std::string
socket_address::address_str() const {
  char buffer[INET_ADDRSTRLEN];

  if (family() != AF_INET || inet_ntop(AF_INET, &m_sockaddr.sin_addr, buffer, sizeof(buffer)) == nullptr)
    return std::string();

  return std::string(buffer);
}

bool
socket_address::set_address_str(const std::string& text) {
  // Parsed into a local first, so a refused text leaves the address unchanged. The port is kept
  // either way.
  in_addr parsed;

  // inet_pton stops at a NUL, so "1.2.3.4\0junk" would otherwise pass.
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    return false;

  m_sockaddr.sin_family = AF_INET;
  m_sockaddr.sin_addr = parsed;
  return true;
}

unsigned int
socket_address::length() const {
  return family() == AF_INET ? sizeof(sockaddr_in) : 0;
}

bool
socket_address::operator==(const socket_address& rhs) const {
  if (family() != rhs.family())
    return false;

  // Different families are simply unequal; only two addresses sharing a family other than AF_INET
  // get here.
  if (family() != AF_INET)
    throw std::logic_error("socket_address::operator == (rhs) invalid type comparison.");

  return m_sockaddr.sin_addr.s_addr == rhs.m_sockaddr.sin_addr.s_addr && m_sockaddr.sin_port == rhs.m_sockaddr.sin_port;
}

bool
socket_address::operator<(const socket_address& rhs) const {
  if (family() != rhs.family())
    return family() < rhs.family();

  if (family() != AF_INET)
    throw std::logic_error("socket_address::operator < (rhs) invalid type comparison.");

  // Compared in host order, so 0x01000002 sorts before 0x02000001. The stored values would sort
  // the other way round on a little-endian machine.
  if (address() != rhs.address())
    return address() < rhs.address();

  return port() < rhs.port();
}

}  // namespace ulex
