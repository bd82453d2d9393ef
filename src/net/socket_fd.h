#ifndef VANDREL_NET_SOCKET_FD_H
#define VANDREL_NET_SOCKET_FD_H

#include <cstdint>

namespace ulex {
class socket_address;
}

namespace vandrel {

// A socket descriptor by value, with one operation per system call or socket
// option the library uses; -1 means none. Copies share the descriptor and
// none of them closes it by itself.
//
// Every operation except the three open operations and close() throws
// internal_error "SocketFd function called on an invalid fd." when the
// descriptor is negative. A bool result is true when the system call
// returned 0.
class SocketFd {
public:
  SocketFd() = default;
  explicit SocketFd(int fd) : m_fd(fd) {}

  bool is_valid() const { return m_fd >= 0; }
  int get_fd() const { return m_fd; }
  // Forgets the descriptor without closing it.
  void clear() { m_fd = -1; }

  // A new IPv4 TCP, UDP or local stream socket. The descriptor is stored
  // whatever the outcome: -1 when socket() failed.
  bool open_stream();
  bool open_datagram();
  bool open_local();

  // Closes the descriptor; the caller resets it with clear(). Throws
  // internal_error "SocketFd::close() called on an invalid file descriptor"
  // when close() fails with EBADF; other failures are ignored.
  void close();

  bool set_nonblock();
  // SO_REUSEADDR.
  bool set_reuse_address(bool state);
  // IP_TOS, the type-of-service byte.
  bool set_priority(unsigned char tos);
  // SO_SNDBUF and SO_RCVBUF, in bytes.
  bool set_send_buffer_size(unsigned int size);
  bool set_receive_buffer_size(unsigned int size);
  // TCP_NODELAY: small segments go out without waiting for the peer's
  // acknowledgement of earlier ones.
  bool set_nodelay(bool state);

  // Binds with the address's length(), or with the length given.
  bool bind(const ulex::socket_address& address);
  bool bind(const ulex::socket_address& address, unsigned int length);
  bool listen(int backlog);
  // The port the socket is bound to, in host order; the one the system
  // chose after a bind to port 0. 0 when the socket is not bound to an
  // IPv4 address or getsockname() fails.
  uint16_t local_port() const;

  // Also true when a non-blocking connect is under way (EINPROGRESS).
  bool connect(const ulex::socket_address& address);

  // The next pending connection, -1 when there is none; its address goes to
  // address unless that is null.
  SocketFd accept(ulex::socket_address* address);

  // The pending socket error (SO_ERROR), 0 when none. Throws internal_error
  // "SocketFd::get_error() could not get error" when it cannot be read.
  int get_error();

private:
  // Throws internal_error when the descriptor is negative.
  void check_valid() const;

  int m_fd = -1;  // -1 when there is no socket
};

}  // namespace vandrel

#endif
