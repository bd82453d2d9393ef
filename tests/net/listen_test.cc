/*
 * Tests Listen on real sockets of the local host: opening on a range or on a port the system
 * chooses, closing, and accepting. When a poll pass finds the listener readable, Listen accepts
 * what is waiting and calls the fixture's handler, which stores each descriptor and peer address
 * in m_accepted. Opening and closing also change the poll's sets and the connection manager's
 * socket count, and the tests read these to see that they stay in step with the socket.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/listen.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/loopback.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// One connection as the handler received it. The descriptor is the fixture's to close, which
// TearDown() does.
struct Accepted {
  SocketFd fd;
  ulex::socket_address address;
};

class ListenTest : public LibraryTest {
protected:
  void SetUp() override {
    LibraryTest::SetUp();
    m_listen.reset(new Listen);
    m_listen->slot_incoming() = [this](SocketFd fd, const ulex::socket_address& address) {
      m_accepted.push_back({fd, address});
    };
  }

  // The Listen must go before the library fixture is torn down, as closing it takes it out of the
  // poll and lowers the manager's count.
  void TearDown() override {
    for (Accepted& a : m_accepted)
      ::close(a.fd.get_fd());
    m_listen.reset();
    LibraryTest::TearDown();
  }

  ConnectionManager* connections() { return manager->connection_manager(); }

  // A pointer, as the fixture's destructor may not throw and Listen's may.
  std::unique_ptr<Listen> m_listen;
  std::vector<Accepted> m_accepted;
  // Port 0 suits open_any(). A test may put another address here, as the one for invalid ranges
  // does.
  ulex::socket_address m_loopback = loopback::address(0);
};

}  // namespace

TEST_F(ListenTest, OpenRegistersWithThePollAndCloseUndoesIt) {
  const loopback::OwnHost own;
  const ulex::socket_address bind = own.socket_address(0);
  const uint16_t first = own.port(0);

  ASSERT_TRUE(m_listen->open(first, first, &bind));
  EXPECT_EQ(m_listen->port(), first);
  EXPECT_EQ(loopback::local_address(m_listen->get_fd().get_fd()), own.socket_address(0));
  // Pending connections show up as read events. Write events are not asked for, and event_write()
  // raises if one arrives.
  EXPECT_TRUE(m_poll->in_read(m_listen.get()));
  EXPECT_TRUE(m_poll->in_error(m_listen.get()));
  EXPECT_FALSE(m_poll->in_write(m_listen.get()));
  EXPECT_EQ(connections()->size(), 1u);

  // Opening again replaces the socket rather than adding one.
  const uint16_t second = own.port(1);
  ASSERT_TRUE(m_listen->open(second, second, &bind));
  EXPECT_EQ(m_listen->port(), second);
  EXPECT_EQ(connections()->size(), 1u);
  // The first port must be given up too, so a connection to it fails and connect_to() throws.
  EXPECT_THROW(loopback::connect_to(first, own.host), std::runtime_error);

  // Kept because get_fd() is invalid after close(). That fcntl() then fails on the old number
  // shows that the descriptor was really closed.
  int fd = m_listen->get_fd().get_fd();
  m_listen->close();
  EXPECT_EQ(m_listen->port(), 0u);
  EXPECT_FALSE(m_listen->get_fd().is_valid());
  EXPECT_FALSE(m_poll->in_read(m_listen.get()) || m_poll->in_error(m_listen.get()));
  EXPECT_EQ(connections()->size(), 0u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // Closing twice is allowed and must not take another 1 off a count that is already 0.
  m_listen->close();
  EXPECT_EQ(connections()->size(), 0u);
}

TEST_F(ListenTest, InvalidRangesAndFamiliesAreRefused) {
  const loopback::OwnHost own;
  const uint16_t port = own.port(0);
  m_loopback = own.socket_address(0);

  // {0, 0} is refused like the others: open() does not read it as a wish for any port, which is
  // what open_any() is for.
  struct Case {
    uint16_t first, last;
  } ranges[] = {{0, 10}, {10, 9}, {10, 0}, {0, 0}};
  for (const Case& c : ranges) {
    // An open listener is closed before the range is looked at.
    ASSERT_TRUE(m_listen->open(port, port, &m_loopback));
    EXPECT_EQ(error_text<input_error>([&] { m_listen->open(c.first, c.last, &m_loopback); }),
              "Tried to open listening port with an invalid range.")
      << c.first << "-" << c.last;
    EXPECT_EQ(m_listen->port(), 0u);
    EXPECT_EQ(connections()->size(), 0u);
  }

  // The ports are valid here, so only the address can be the reason for the refusal.
  ulex::socket_address unspec;
  EXPECT_EQ(error_text<input_error>([&] { m_listen->open(port, port, &unspec); }),
            "Listening socket must be bound to an inet or inet6 address.");

  // An inet6 address passes the check but cannot be bound here.
  ulex::socket_address inet6;
  inet6.c_sockaddr()->sa_family = AF_INET6;
  // This failure is returned, not thrown, and must leave neither a descriptor nor a raised count
  // behind.
  EXPECT_FALSE(m_listen->open(port, port, &inet6));
  EXPECT_FALSE(m_listen->get_fd().is_valid());
  EXPECT_EQ(connections()->size(), 0u);
}

TEST_F(ListenTest, EveryPendingConnectionReachesTheHandler) {
  ASSERT_TRUE(m_listen->open_any(&m_loopback));
  const uint16_t port = uint16_t(m_listen->port());
  EXPECT_EQ(loopback::local_address(m_listen->get_fd().get_fd()), loopback::address(port));
  // A blocking listener would hang the pass below on its last accept.
  ASSERT_TRUE(::fcntl(m_listen->get_fd().get_fd(), F_GETFL) & O_NONBLOCK);

  // Both clients connect before the poll runs, so one pass has two connections to accept.
  int clients[] = {loopback::connect_to(port), loopback::connect_to(port)};
  run_pass(2000);

  ASSERT_EQ(m_accepted.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The client's own local address is what the listener sees as its peer, and connections are
    // accepted in the order they were made. The byte sent then shows that the descriptor is the
    // other end of that client.
    EXPECT_EQ(m_accepted[i].address, loopback::local_address(clients[i])) << i;
    ASSERT_EQ(::send(clients[i], "x", 1, 0), 1);
    char byte;
    EXPECT_EQ(::recv(m_accepted[i].fd.get_fd(), &byte, 1, 0), 1) << i;
  }

  // A pass without connections hands over nothing.
  run_pass(0);
  EXPECT_EQ(m_accepted.size(), 2u);

  for (int fd : clients)
    ::close(fd);
}

TEST_F(ListenTest, WriteAndErrorEventsAreInvariantViolations) {
  // The handlers are called directly on a Listen that was never opened, so raising does not depend
  // on a socket.
  EXPECT_EQ(error_text<internal_error>([&] { m_listen->event_write(); }), "Listener does not support write().");
  EXPECT_EQ(error_text<internal_error>([&] { m_listen->event_error(); }), "Listener port received an error event.");
}
