/*
 * Wraps the socket system calls around one stored descriptor; when a call fails, errno is left for
 * the caller to read. An open function stores whatever socket() returned, and the later operations
 * run check_valid() first, so that a negative descriptor throws before the kernel sees it. Integer
 * options share set_int_option(). Closing leaves m_fd as it was, so the caller has to clear it
 * before the object counts as empty again.
 */
#include "net/socket_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

namespace vandrel {

// Socket options are passed as 4-byte integers.
static bool
set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

void
SocketFd::check_valid() const {
  if (!is_valid())
    throw internal_error("SocketFd function called on an invalid fd.");
}

bool
SocketFd::open_stream() {
  m_fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return is_valid();
}

bool
SocketFd::open_datagram() {
  m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  return is_valid();
}

bool
SocketFd::open_local() {
  m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  return is_valid();
}

void
SocketFd::close() {
  // A negative descriptor ends here too, since the kernel answers it with EBADF. After a success
  // m_fd still holds the old number, which the system may hand out again, so a second close()
  // without clear() could close another owner's socket.
  if (::close(m_fd) == -1 && errno == EBADF)
    throw internal_error("SocketFd::close() called on an invalid file descriptor");
}

bool
SocketFd::set_nonblock() {
  check_valid();
  return ::fcntl(m_fd, F_SETFL, O_NONBLOCK) == 0;
}

bool
SocketFd::set_reuse_address(bool state) {
  check_valid();
  return set_int_option(m_fd, SOL_SOCKET, SO_REUSEADDR, state ? 1 : 0);
}

bool
SocketFd::set_priority(unsigned char tos) {
  check_valid();
  return set_int_option(m_fd, IPPROTO_IP, IP_TOS, tos);
}

bool
SocketFd::set_send_buffer_size(unsigned int size) {
  check_valid();
  return set_int_option(m_fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(size));
}

bool
SocketFd::set_nodelay(bool state) {
  check_valid();
  return set_int_option(m_fd, IPPROTO_TCP, TCP_NODELAY, state ? 1 : 0);
}

bool
SocketFd::set_receive_buffer_size(unsigned int size) {
  check_valid();
  return set_int_option(m_fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(size));
}

bool
SocketFd::bind(const ulex::socket_address& address) {
  return bind(address, address.length());
}

bool
SocketFd::bind(const ulex::socket_address& address, unsigned int length) {
  check_valid();
  return ::bind(m_fd, address.c_sockaddr(), length) == 0;
}

bool
SocketFd::listen(int backlog) {
  check_valid();
  return ::listen(m_fd, backlog) == 0;
}

uint16_t
SocketFd::local_port() const {
  check_valid();
  ulex::socket_address address;
  // Goes in as the room in address, which getsockname() will not write past, and comes out as the
  // size of the real address.
  socklen_t length = sizeof(address);
  if (::getsockname(m_fd, address.c_sockaddr(), &length) != 0)
    return 0;
  return address.port();
}

bool
SocketFd::connect(const ulex::socket_address& address) {
  check_valid();
  // errno is looked at only after connect() has failed, so a stale EINPROGRESS cannot count. For a
  // connect still under way, get_error() tells the outcome once the socket turns writable.
  return ::connect(m_fd, address.c_sockaddr(), address.length()) == 0 || errno == EINPROGRESS;
}

SocketFd
SocketFd::accept(ulex::socket_address* address) {
  check_valid();

  if (address == nullptr)
    return SocketFd(::accept(m_fd, nullptr, nullptr));

  socklen_t length = sizeof(ulex::socket_address);
  return SocketFd(::accept(m_fd, address->c_sockaddr(), &length));
}

int
SocketFd::get_error() {
  check_valid();

  int err = 0;
  socklen_t length = sizeof(err);

  // Reading SO_ERROR also clears it, so the caller must keep the result: a second call gives 0
  // unless a new error has come up.
  if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &length) == -1)
    throw internal_error("SocketFd::get_error() could not get error");

  return err;
}

}  // namespace vandrel
