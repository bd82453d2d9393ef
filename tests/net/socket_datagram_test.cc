/*
 * Sends real UDP datagrams over loopback between two sockets to check SocketDatagram's read and
 * write calls. The first exchange names the addresses, the second relies on a connected socket.
 * System failures come back as -1 with errno, while a zero length is a caller's mistake and raises
 * internal_error.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_datagram.h"
#include "support/error_text.h"
#include "support/loopback.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// A non-blocking UDP socket bound to 127.0.0.1 on a port of the system's
// choosing.
class TestDatagram : public SocketDatagram {
public:
  TestDatagram() {
    m_fd = loopback::bound_socket(SOCK_DGRAM, 0);
    EXPECT_TRUE(get_fd().set_nonblock());
  }
  // The descriptor is closed and reset here because the base destructor, which runs after this
  // body, raises if m_fd is still valid. That is also why it is noexcept(false).
  ~TestDatagram() noexcept(false) override {
    ::close(m_fd);
    m_fd = -1;
  }

  ulex::socket_address address() const { return loopback::local_address(m_fd); }

  void event_read() override {}
  void event_write() override {}
  void event_error() override {}
};

}  // namespace

TEST(SocketDatagram, SendsAndReceivesWithAndWithoutAddresses) {
  TestDatagram a, b;
  ulex::socket_address b_address = b.address();
  char buffer[32];

  ASSERT_EQ(a.write_datagram("ping", 4, &b_address), 4);
  // The socket is non-blocking, so reading before the datagram has arrived would fail with EAGAIN.
  ASSERT_TRUE(loopback::wait_for(b.get_fd().get_fd(), POLLIN));
  ulex::socket_address from;
  ASSERT_EQ(b.read_datagram(buffer, sizeof(buffer), &from), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(from, a.address());

  // Connected sockets need no addresses.
  ulex::socket_address a_address = a.address();
  // Only b is connected, which fixes its destination. The other socket stays unconnected and
  // simply does not ask for the sender.
  ASSERT_EQ(::connect(b.get_fd().get_fd(), a_address.c_sockaddr(), a_address.length()), 0);
  ASSERT_EQ(b.write_datagram("pong!", 5), 5);
  ASSERT_TRUE(loopback::wait_for(a.get_fd().get_fd(), POLLIN));
  ASSERT_EQ(a.read_datagram(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "pong!");

  // The system's result is passed on as it is.
  errno = 0;
  // Both datagrams have been read, so the queue of b is empty.
  EXPECT_EQ(b.read_datagram(buffer, sizeof(buffer), &from), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SocketDatagram, ZeroLengthRaises) {
  TestDatagram a;
  ulex::socket_address to = a.address();
  char buffer[1];

  EXPECT_EQ(error_text<internal_error>([&] { a.read_datagram(buffer, 0, nullptr); }),
            "Tried to receive buffer length 0");
  EXPECT_EQ(error_text<internal_error>([&] { a.write_datagram(buffer, 0, &to); }), "Tried to send buffer length 0");
}
