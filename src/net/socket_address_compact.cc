/*
 * Converts IPv4 endpoints to and from their 6-byte wire form, and splits or extends the byte
 * strings that hold lists of them.
 */
#include "net/socket_address_compact.h"

#include <cstring>

namespace vandrel {

// The bytes are written and read most significant first, so the wire order
// holds whatever the byte order of the machine.
SocketAddressCompact::SocketAddressCompact(uint32_t address, uint16_t port) {
  m_bytes[0] = address >> 24;
  m_bytes[1] = address >> 16;
  m_bytes[2] = address >> 8;
  m_bytes[3] = address;
  m_bytes[4] = port >> 8;
  m_bytes[5] = port;
}

SocketAddressCompact::SocketAddressCompact(const ulex::socket_address& sa) : m_bytes() {
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa.c_sockaddr());

  // Both fields are already in network byte order, so they are copied without a swap.
  std::memcpy(m_bytes, &sin->sin_addr.s_addr, 4);
  std::memcpy(m_bytes + 4, &sin->sin_port, 2);
}

SocketAddressCompact
SocketAddressCompact::from_bytes(const char* data) {
  SocketAddressCompact result;
  std::memcpy(result.m_bytes, data, size_bytes);
  return result;
}

uint32_t
SocketAddressCompact::address() const {
  // Widened before shifting, since a byte promotes to int and one of 128 or more shifted by 24
  // would not fit.
  return (uint32_t(m_bytes[0]) << 24) | (uint32_t(m_bytes[1]) << 16) | (uint32_t(m_bytes[2]) << 8) | m_bytes[3];
}

uint16_t
SocketAddressCompact::port() const {
  return uint16_t((m_bytes[4] << 8) | m_bytes[5]);
}

bool
SocketAddressCompact::operator==(const SocketAddressCompact& rhs) const {
  return std::memcmp(m_bytes, rhs.m_bytes, size_bytes) == 0;
}

std::vector<SocketAddressCompact>
compact_list_read(const std::string& list) {
  std::vector<SocketAddressCompact> result;
  result.reserve(list.size() / SocketAddressCompact::size_bytes);

  // Adding to pos, not subtracting from size(), avoids unsigned wrap on lists under 6 bytes. With
  // 14 bytes, entries start at 0 and 6; 12 + 6 exceeds 14 and ends the loop.
  for (size_t pos = 0; pos + SocketAddressCompact::size_bytes <= list.size(); pos += SocketAddressCompact::size_bytes)
    result.push_back(SocketAddressCompact::from_bytes(list.data() + pos));

  return result;
}

void
compact_list_append(std::string& list, const SocketAddressCompact& sa) {
  list.append(sa.data(), SocketAddressCompact::size_bytes);
}

}  // namespace vandrel
