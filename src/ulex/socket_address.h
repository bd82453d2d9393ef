#ifndef ULEX_SOCKET_ADDRESS_H
#define ULEX_SOCKET_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace ulex {

// An IPv4 socket address by value, laid out exactly as sockaddr_in so that it
// can be handed to the socket calls. Family AF_UNSPEC (all zero, the default)
// means "no address"; AF_INET is the only family with a meaning. Copies take
// all 16 bytes.
class socket_address {
public:
  // All zero: family AF_UNSPEC, no address, no port.
  socket_address() : m_sockaddr() {}

  // An AF_INET address from a host byte order address and port, padding zero.
  static socket_address make_inet(uint32_t address, uint16_t port);
  // A copy of the 16 bytes at sa, which must point at that many (a
  // sockaddr_in, or the c_sockaddr() of another socket_address).
  static socket_address from_sockaddr(const sockaddr* sa);

  uint16_t family() const { return m_sockaddr.sin_family; }

  // True for AF_INET with a non-zero address and a non-zero port.
  bool is_valid() const;

  // The port in host byte order; 0 unless the family is AF_INET.
  uint16_t port() const;
  // Stores the port for AF_INET; any other family is left unchanged.
  void set_port(uint16_t port);

  // The IPv4 address in host byte order; 0 unless the family is AF_INET.
  uint32_t address() const;

  // The dotted-quad text of an AF_INET address; "" for any other family.
  // Never throws.
  std::string address_str() const;
  // Parses dotted-quad text and makes this an AF_INET address, keeping the
  // port. On failure returns false and changes nothing. Never throws.
  bool set_address_str(const std::string& text);

  // The length the socket calls take with c_sockaddr(): 16 for AF_INET, else 0.
  unsigned int length() const;

  const sockaddr* c_sockaddr() const { return reinterpret_cast<const sockaddr*>(&m_sockaddr); }
  // Writable view for the calls that fill an address in (accept, recvfrom).
  sockaddr* c_sockaddr() { return reinterpret_cast<sockaddr*>(&m_sockaddr); }

  // Different families are unequal; two AF_INET values are equal when address
  // and port are. Throws std::logic_error for two equal non-AF_INET families.
  bool operator==(const socket_address& rhs) const;
  bool operator!=(const socket_address& rhs) const { return !(*this == rhs); }

  // The exact order: by family, then by address, then by port (numeric, host
  // byte order). Throws std::logic_error for two equal non-AF_INET families.
  bool operator<(const socket_address& rhs) const;

private:
  sockaddr_in m_sockaddr;
};

static_assert(sizeof(socket_address) == 16, "socket_address must have the size of sockaddr_in");
static_assert(sizeof(socket_address) == sizeof(sockaddr_in), "socket_address must match sockaddr_in");

}  // namespace ulex

#endif
