/*
 * Tests SocketFd on real sockets and reads the results back from the system instead of relying on
 * its return values alone. A SocketFd holds a descriptor number without owning it, so OpenedFd
 * closes what a test opens. Calls on an invalid descriptor raise an internal_error, while ordinary
 * failures such as a taken port come back as false or as an invalid SocketFd. The connection tests
 * wait for the socket to become ready before they read its error or accept.
 */
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_fd.h"
#include "support/error_text.h"
#include "support/loopback.h"
#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// The value starts at -1 so that a failed getsockopt(), which also fails the test, is not taken
// for an option that is off.
int
int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// Owns the descriptor of a SocketFd opened by the test.
struct OpenedFd {
  // Closes whatever number is still held. A test that closes the descriptor itself must also call
  // clear(), or the number is closed twice and may by then belong to another file.
  ~OpenedFd() {
    if (fd.is_valid())
      ::close(fd.get_fd());
  }
  SocketFd fd;
};

}  // namespace

TEST(SocketFd, OperationsOnAnInvalidDescriptorRaise) {
  // A default-constructed SocketFd is invalid, and each call below must notice that before it
  // reaches the system.
  SocketFd fd;
  ulex::socket_address address = loopback::address(1);

  std::function<void()> calls[] = {
    [&] { fd.set_nonblock(); },
    [&] { fd.set_reuse_address(true); },
    [&] { fd.set_priority(8); },
    [&] { fd.set_send_buffer_size(4096); },
    [&] { fd.set_receive_buffer_size(4096); },
    [&] { fd.bind(address); },
    [&] { fd.bind(address, 16); },
    [&] { fd.listen(5); },
    [&] { fd.connect(address); },
    [&] { fd.accept(&address); },
    [&] { fd.get_error(); },
  };
  for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i)
    EXPECT_EQ(error_text<internal_error>(calls[i]), "SocketFd function called on an invalid fd.") << "call " << i;

  // close() does not check first: the system's EBADF is what it reports.
  EXPECT_EQ(error_text<internal_error>([&] { fd.close(); }), "SocketFd::close() called on an invalid file descriptor");
}

TEST(SocketFd, OpenSetsOptionsAndClosesWithoutForgetting) {
  struct Case {
    const char* name;
    std::function<bool(SocketFd&)> open;
    int family;
    int type;
  } cases[] = {
    {"stream", [](SocketFd& fd) { return fd.open_stream(); }, AF_INET, SOCK_STREAM},
    {"datagram", [](SocketFd& fd) { return fd.open_datagram(); }, AF_INET, SOCK_DGRAM},
    {"local", [](SocketFd& fd) { return fd.open_local(); }, AF_UNIX, SOCK_STREAM},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each round's socket is closed at its end, also when an ASSERT
    // leaves the test early.
    OpenedFd opened;
    ASSERT_TRUE(c.open(opened.fd)) << c.name;
    int fd = opened.fd.get_fd();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), c.family) << c.name;
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), c.type) << c.name;

    EXPECT_TRUE(opened.fd.set_nonblock()) << c.name;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << c.name;
  }

  OpenedFd opened;
  ASSERT_TRUE(opened.fd.open_stream());
  int fd = opened.fd.get_fd();

  EXPECT_TRUE(opened.fd.set_reuse_address(true));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // Switched off again to show that the argument is passed on and the option is not simply turned
  // on.
  EXPECT_TRUE(opened.fd.set_reuse_address(false));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);

  // The priority goes into the IP type-of-service byte as it is.
  EXPECT_TRUE(opened.fd.set_priority(0x28));
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), 0x28);

  // The system may round buffer sizes up, never down.
  EXPECT_TRUE(opened.fd.set_send_buffer_size(32768));
  // Linux doubles the size asked for and reports the doubled value, so 32768 can read back as
  // 65536; hence a lower bound and not an exact match.
  EXPECT_GE(int_option(fd, SOL_SOCKET, SO_SNDBUF), 32768);
  EXPECT_TRUE(opened.fd.set_receive_buffer_size(32768));
  EXPECT_GE(int_option(fd, SOL_SOCKET, SO_RCVBUF), 32768);

  EXPECT_EQ(opened.fd.get_error(), 0);

  // The value keeps the descriptor after close(); the caller forgets it.
  opened.fd.close();
  EXPECT_EQ(opened.fd.get_fd(), fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // Without this the destructor of opened would close the same number again.
  opened.fd.clear();
  EXPECT_FALSE(opened.fd.is_valid());
}

TEST(SocketFd, BindListenConnectAndAccept) {
  OpenedFd server;
  ASSERT_TRUE(server.fd.open_stream());
  // The length given overrides the address's own.
  EXPECT_FALSE(server.fd.bind(loopback::address(0), 0));
  // The failed bind above leaves the socket unbound, so it can still be bound here. Port 0 lets
  // the system choose, and the port is read back below.
  ASSERT_TRUE(server.fd.bind(loopback::address(0)));
  ASSERT_TRUE(server.fd.listen(4));
  // Needed for the accept below that finds nothing pending, which would otherwise block.
  ASSERT_TRUE(server.fd.set_nonblock());
  uint16_t port = loopback::local_address(server.fd.get_fd()).port();

  // A port that is taken does not bind.
  OpenedFd other;
  ASSERT_TRUE(other.fd.open_stream());
  EXPECT_FALSE(other.fd.bind(loopback::address(port)));

  // Nothing pending yet.
  ulex::socket_address from;
  EXPECT_FALSE(server.fd.accept(&from).is_valid());

  // A non-blocking connect is under way or done; either counts as success.
  OpenedFd client;
  ASSERT_TRUE(client.fd.open_stream());
  ASSERT_TRUE(client.fd.set_nonblock());
  ASSERT_TRUE(client.fd.connect(loopback::address(port)));
  // A connect that has ended makes the socket writable whether it succeeded or not, so get_error()
  // has to tell which.
  ASSERT_TRUE(loopback::wait_for(client.fd.get_fd(), POLLOUT));
  EXPECT_EQ(client.fd.get_error(), 0);

  ASSERT_TRUE(loopback::wait_for(server.fd.get_fd(), POLLIN));
  OpenedFd accepted;
  // Stores the peer's address in from, which must equal the client's own local address, port
  // included.
  accepted.fd = server.fd.accept(&from);
  ASSERT_TRUE(accepted.fd.is_valid());
  EXPECT_EQ(from, loopback::local_address(client.fd.get_fd()));

  // Without an address the peer's is not stored.
  OpenedFd second_client;
  ASSERT_TRUE(second_client.fd.open_stream());
  // This client is left blocking, so connect() returns only once the connection stands.
  ASSERT_TRUE(second_client.fd.connect(loopback::address(port)));
  ASSERT_TRUE(loopback::wait_for(server.fd.get_fd(), POLLIN));
  OpenedFd second;
  second.fd = server.fd.accept(nullptr);
  EXPECT_TRUE(second.fd.is_valid());
}

TEST(SocketFd, GetErrorReportsRefusalAndRaisesOnNonSockets) {
  // Nothing listens on an address of our own but for its claim.
  const loopback::OwnHost own;

  OpenedFd client;
  ASSERT_TRUE(client.fd.open_stream());
  ASSERT_TRUE(client.fd.set_nonblock());
  // Passes because the connect is only under way. The refusal arrives later as the socket's
  // pending error, which get_error() fetches below.
  ASSERT_TRUE(client.fd.connect(own.socket_address(0)));
  ASSERT_TRUE(loopback::wait_for(client.fd.get_fd(), POLLOUT));
  EXPECT_EQ(client.fd.get_error(), ECONNREFUSED);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe end is a valid descriptor, so the check for an invalid one lets it through and it is
  // the option query that fails. Both ends are closed by hand, as SocketFd does not own them.
  SocketFd not_socket(pipe_fds[0]);
  EXPECT_EQ(error_text<internal_error>([&] { not_socket.get_error(); }), "SocketFd::get_error() could not get error");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}
