#ifndef VANDREL_NET_SOCKET_ADDRESS_COMPACT_H
#define VANDREL_NET_SOCKET_ADDRESS_COMPACT_H

#include <cstdint>
#include <string>
#include <vector>

#include "ulex/socket_address.h"

namespace vandrel {

// The 6-byte wire form of an IPv4 endpoint: the address in bytes 0 to 3 and
// the port in bytes 4 and 5, both in network byte order, no padding. Used by
// tracker answers, peer exchange and the DHT.
class SocketAddressCompact {
public:
  static constexpr unsigned int size_bytes = 6;

  // 0.0.0.0 port 0.
  SocketAddressCompact() : m_bytes() {}
  // From a host byte order address and port.
  SocketAddressCompact(uint32_t address, uint16_t port);
  // Copies the address and port fields; the family is not looked at.
  explicit SocketAddressCompact(const ulex::socket_address& sa);

  // Reads 6 bytes of wire data; data must hold at least that many.
  static SocketAddressCompact from_bytes(const char* data);

  // Host byte order.
  uint32_t address() const;
  uint16_t port() const;

  // The AF_INET address with this address and port.
  ulex::socket_address to_socket_address() const { return ulex::socket_address::make_inet(address(), port()); }

  // The 6 bytes in wire order.
  const char* data() const { return reinterpret_cast<const char*>(m_bytes); }

  bool operator==(const SocketAddressCompact& rhs) const;
  bool operator!=(const SocketAddressCompact& rhs) const { return !(*this == rhs); }

private:
  unsigned char m_bytes[size_bytes];
};

static_assert(sizeof(SocketAddressCompact) == 6, "SocketAddressCompact must be packed to 6 bytes");

// The exact order on compact addresses: address, then port. For sorting and
// set differences of compact address vectors.
struct SocketAddressCompact_less {
  bool operator()(const SocketAddressCompact& a, const SocketAddressCompact& b) const {
    return a.address() != b.address() ? a.address() < b.address() : a.port() < b.port();
  }
};

// The entries of a compact peer list: length / 6 of them, any trailing bytes
// ignored. Every entry is taken as it is; weeding out unusable addresses is
// up to the caller.
std::vector<SocketAddressCompact> compact_list_read(const std::string& list);

// Appends the 6 bytes of one entry to a compact peer list.
void compact_list_append(std::string& list, const SocketAddressCompact& sa);

}  // namespace vandrel

#endif
