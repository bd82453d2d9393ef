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
address(uint16_t port) {
  return ulex::socket_address::make_inet(INADDR_LOOPBACK, port);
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

// A socket of the type bound to 127.0.0.1:port, -1 when the bind fails.
inline int
bound_socket(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  ulex::socket_address sa = address(port);
  if (fd >= 0 && ::bind(fd, sa.c_sockaddr(), sa.length()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first of n consecutive ports that are free for TCP and UDP right now, starting at
// a port the system picks; throws when 100 tries find none.
inline uint16_t
free_ports(unsigned int n) {
  for (int tries = 0; tries < 100; ++tries) {
    int probe = bound_socket(SOCK_STREAM, 0);
    uint16_t first = local_address(probe).port();
    ::close(probe);
    if (first + n - 1 > 65535)
      continue;

    // Free for UDP too: our DHT, opentracker and transmission take the
    // UDP port of the same number.
    std::vector<int> held;
    for (unsigned int i = 0; i < 2 * n; ++i) {
      int fd = bound_socket(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM, uint16_t(first + i / 2));
      if (fd < 0)
        break;
      held.push_back(fd);
    }
    bool all = held.size() == 2 * n;
    for (int fd : held)
      ::close(fd);
    if (all)
      return first;
  }
  throw std::runtime_error("no free block of ports");
}

// Waits up to timeout_ms for any of events on fd.
inline bool
wait_for(int fd, short events, int timeout_ms = 2000) {
  pollfd p = {fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// A listening TCP socket on 127.0.0.1:port, 0 for any; it keeps the port
// taken while it lives.
struct Listener {
  explicit Listener(uint16_t port = 0) : fd(bound_socket(SOCK_STREAM, port)) {
    if (fd < 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("listen failed");
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return local_address(fd).port(); }

  int fd;
};

// A blocking client socket connected to 127.0.0.1:port.
inline int
connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ulex::socket_address sa = address(port);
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

// A loopback address of this test process's own, 127.A.B.n with A and B
// from the pid (A never 0, so never 127.0.0.x): programs bound to it take
// ports that no other copy of the suite, and no program on 127.0.0.1,
// contends for.
inline std::string
own_address(unsigned int n) {
  const unsigned int pid = unsigned(::getpid());
  return "127." + std::to_string(2 + pid % 250) + "." + std::to_string(1 + pid / 250 % 250) + "." +
         std::to_string(1 + n % 254);
}

}  // namespace loopback

#endif
