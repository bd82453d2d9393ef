#ifndef VANDREL_TESTS_SUPPORT_LOOPBACK_H
#define VANDREL_TESTS_SUPPORT_LOOPBACK_H

// Plain sockets on 127.0.0.1 for tests that need a real far end. Every
// socket is closed by its owner's destructor.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ulex/socket_address.h"

namespace loopback {

inline ulex::socket_address
address(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  return ulex::socket_address::make_inet(host, port);
}

// The address a socket is bound to.
inline ulex::socket_address
local_address(int fd) {
  ulex::socket_address result;
  socklen_t length = sizeof(result);
  if (::getsockname(fd, result.c_sockaddr(), &length) != 0)
    throw std::runtime_error("getsockname failed");
  return result;
}

// A socket of the type bound to 127.0.0.1:port (or host:port), -1 when the
// bind fails.
inline int
bound_socket(int type, uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, type, 0);
  ulex::socket_address sa = address(port, host);
  if (fd >= 0 && ::bind(fd, sa.c_sockaddr(), sa.length()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first of the ports that programs on an address of a test's own
// (own_address()) take: below the system's ephemeral range, so that no
// socket bound to port 0, on any address, holds one by chance.
constexpr uint16_t own_ports = 20000;

// True when host (host order) is now this process's own: a TCP socket
// listening on its port 1 holds it until the process ends (not inherited by
// children), so no other process of the tests that asks the same takes it.
inline bool
claim_address(uint32_t host) {
  const int claim = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const ulex::socket_address sa = ulex::socket_address::make_inet(host, 1);
  if (claim >= 0 && ::bind(claim, sa.c_sockaddr(), sa.length()) == 0 && ::listen(claim, 1) == 0)
    return true;  // the claim stays open for good
  if (claim >= 0)
    ::close(claim);
  return false;
}

// An IPv4 loopback address 127.A.B.C of this process's own, in host order
// (Linux routes all of 127.0.0.0/8 to lo), for programs whose ports are
// fixed before they start. Derived from the pid and a counter, and claimed
// by a TCP socket listening on its port 1, kept open (and not inherited by
// children) until the process ends, so that no other process of the tests
// takes it: a candidate another has claimed is skipped. Each call gives
// another address, in 127.251.0.0 to 127.254.255.254, clear of 127.0.0.1
// and of the networks 127.N.0.0/16 (N up to 250) that tests take whole.
// Throws when 1000 candidates are taken.
inline uint32_t
own_address() {
  static uint32_t counter = 0;
  for (int tries = 0; tries < 1000; ++tries) {
    const uint32_t n = (uint32_t(::getpid()) * 64 + counter++) % (4 << 16);
    const uint32_t host = 0x7f000000 | (251 + (n >> 16)) << 16 | (n & 0xffff);
    if ((host & 0xff) == 0 || (host & 0xff) == 255)
      continue;
    if (claim_address(host))
      return host;
  }
  throw std::runtime_error("no loopback address of our own");
}

// A network 127.N.0.0/16 (N from 1 to 250, host order) of this process's
// own, for tests that need many source addresses; claimed through its
// address 127.N.0.255, so that 127.N.0.1 and the rest stay free for the
// test. The same network for every call; throws when all are taken.
inline uint32_t
own_network() {
  static const uint32_t network = [] {
    for (uint32_t i = 0; i < 250; ++i) {
      const uint32_t candidate = 0x7f000000 | (1 + (uint32_t(::getpid()) + i) % 250) << 16;
      if (claim_address(candidate | 255))
        return candidate;
    }
    throw std::runtime_error("no loopback network of our own");
  }();
  return network;
}

// The dotted quad of an IPv4 address in host order.
inline std::string
dotted(uint32_t host) {
  return std::to_string(host >> 24) + "." + std::to_string(host >> 16 & 0xff) + "." + std::to_string(host >> 8 & 0xff) +
         "." + std::to_string(host & 0xff);
}

// An own_address() with its dotted quad and the ports own_ports + n, which
// no other process takes: the host of programs that need fixed ports.
struct OwnHost {
  OwnHost() : host(own_address()), address(dotted(host)) {}

  uint16_t port(unsigned int n) const { return uint16_t(own_ports + n); }
  ulex::socket_address socket_address(unsigned int n) const { return ulex::socket_address::make_inet(host, port(n)); }
  std::string endpoint(unsigned int n) const { return address + ":" + std::to_string(port(n)); }

  uint32_t host;
  std::string address;
};

// Waits up to timeout_ms for any of events on fd.
inline bool
wait_for(int fd, short events, int timeout_ms = 2000) {
  pollfd p = {fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// A listening TCP socket on 127.0.0.1:port (or host:port), 0 for any; it
// keeps the port taken while it lives.
struct Listener {
  explicit Listener(uint16_t port = 0, uint32_t host = INADDR_LOOPBACK) : fd(bound_socket(SOCK_STREAM, port, host)) {
    if (fd < 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("listen failed");
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return local_address(fd).port(); }

  int fd;
};

// A blocking client socket connected to 127.0.0.1:port (or host:port).
inline int
connect_to(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ulex::socket_address sa = address(port, host);
  if (fd >= 0 && ::connect(fd, sa.c_sockaddr(), sa.length()) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  throw std::runtime_error("connect failed");
}

// A connected loopback TCP pair: local is the accepted end, remote the
// connecting one.
struct TcpPair {
  TcpPair() : remote(connect_to(listener.port())), local(::accept(listener.fd, nullptr, nullptr)) {
    if (local < 0)
      throw std::runtime_error("accept failed");
  }
  ~TcpPair() {
    ::close(local);
    ::close(remote);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;

  Listener listener;
  int remote;
  int local;
};

}  // namespace loopback

#endif
