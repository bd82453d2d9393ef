/*
 * Checks a ConnectionManager's default settings, connection limit, address setters, filter,
 * resolver and listening socket. The plain tests each build a manager of their own, while the
 * ConnectionManagerListen tests use the library fixture's, whose open listener is registered with
 * the fixture's poll. Addresses come back as sockaddr pointers and are copied into
 * ulex::socket_address before they are compared. The listening tests set the bind address before
 * they open, as it decides where the port is taken.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "net/listen.h"
#include "support/error_text.h"
#include "support/library.h"
#include "support/loopback.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/throttle.h"

using namespace vandrel;

namespace {

// Reads sizeof(result) bytes whatever the family says, so sa must not be null and must point at
// storage at least as large as a ulex::socket_address.
ulex::socket_address
copy_address(const sockaddr* sa) {
  ulex::socket_address result;
  std::memcpy(result.c_sockaddr(), sa, sizeof(result));
  return result;
}

// What the resolver passed to its result slot, and when.
struct Resolution {
  int calls = 0;
  // Stays -1 until receive() runs, so a 0 can only come from a call that reported success.
  int error = -1;
  bool has_address = false;
  ulex::socket_address address;

  // Counts calls rather than setting a flag, so that a second answer would show. The address is
  // copied during the call and the pointer is not kept; a null pointer leaves the earlier address
  // as it was.
  void receive(const sockaddr* sa, int err) {
    calls++;
    error = err;
    has_address = sa != nullptr;
    if (sa != nullptr)
      address = copy_address(sa);
  }
};

}  // namespace

TEST(ConnectionManager, StartsWithTheDocumentedSettings) {
  ConnectionManager cm;
  ulex::socket_address any = ulex::socket_address::make_inet(0, 0);

  EXPECT_EQ(cm.size(), 0u);
  // A limit of 0 allows no connection at all, so a new manager cannot connect until set_max_size()
  // is called.
  EXPECT_EQ(cm.max_size(), 0u);
  EXPECT_EQ(cm.priority(), 8u);
  EXPECT_EQ(cm.send_buffer_size(), 0u);
  EXPECT_EQ(cm.receive_buffer_size(), 0u);
  EXPECT_EQ(cm.encryption_options(), ConnectionManager::encryption_none);
  EXPECT_EQ(copy_address(cm.bind_address()), any);
  EXPECT_EQ(copy_address(cm.local_address()), any);
  EXPECT_EQ(copy_address(cm.proxy_address()), any);
  EXPECT_EQ(cm.listen_port(), 0);
  EXPECT_EQ(cm.listen()->port(), 0u);
  EXPECT_FALSE(cm.slot_resolver().empty());
  EXPECT_TRUE(cm.slot_address_throttle().empty());
}

TEST(ConnectionManager, CanConnectOnlyBelowTheLimit) {
  // The size must be strictly below the limit: 4 of 5 leaves room for one more, 1 of 1 is full,
  // and 2 of 1 is a count already past the limit.
  struct Case {
    uint32_t size, max;
    bool expected;
  } cases[] = {{0, 0, false}, {0, 1, true}, {1, 1, false}, {2, 1, false}, {4, 5, true}};

  for (const Case& c : cases) {
    ConnectionManager cm;
    cm.set_max_size(c.max);
    // The count is raised directly, with no socket opened.
    for (uint32_t i = 0; i < c.size; ++i)
      cm.inc_socket_count();
    EXPECT_EQ(cm.can_connect(), c.expected) << c.size << " of " << c.max;
  }
}

TEST(ConnectionManager, AddressSettersTakeOnlyInetAddresses) {
  struct Case {
    const char* name;
    // std::function calls a member function pointer with the manager as its first argument, so one
    // loop can test all three setter and getter pairs.
    std::function<void(ConnectionManager&, const sockaddr*)> set;
    std::function<const sockaddr*(ConnectionManager&)> get;
    const char* message;
  } cases[] = {
    {"bind", &ConnectionManager::set_bind_address, &ConnectionManager::bind_address,
     "Tried to set a bind address that is not an af_inet address."},
    {"local", &ConnectionManager::set_local_address, &ConnectionManager::local_address,
     "Tried to set a local address that is not an af_inet address."},
    {"proxy", &ConnectionManager::set_proxy_address, &ConnectionManager::proxy_address,
     "Tried to set a proxy address that is not an af_inet address."},
  };

  ulex::socket_address previous = ulex::socket_address::make_inet(0x0a000001, 8080);
  ulex::socket_address unspec;
  ulex::socket_address inet6;
  // Only the family is changed, as that is what the setters judge by.
  inet6.c_sockaddr()->sa_family = AF_INET6;

  for (const Case& c : cases) {
    ConnectionManager cm;
    c.set(cm, previous.c_sockaddr());
    EXPECT_EQ(copy_address(c.get(cm)), previous) << c.name;

    // A refused address must not disturb the stored one: after each throw the getter still gives
    // the previous address and port.
    for (const ulex::socket_address* refused : {&unspec, &inet6}) {
      EXPECT_EQ(error_text<input_error>([&] { c.set(cm, refused->c_sockaddr()); }), c.message) << c.name;
      EXPECT_EQ(copy_address(c.get(cm)), previous) << c.name;
    }
  }
}

TEST(ConnectionManager, FilterAllowsByDefaultAndRefusesWhenBlocked) {
  ConnectionManager cm;
  ulex::socket_address address = loopback::address(6881);

  EXPECT_EQ(cm.filter(address.c_sockaddr()), 1u);

  const sockaddr* seen = nullptr;
  cm.set_filter([&](const sockaddr* sa) -> uint32_t {
    seen = sa;
    // Any number can be returned, not just 0 or 1: filter() passes the 7 on unchanged. It also
    // hands over the caller's own pointer, not one to a copy.
    return copy_address(sa).port() == 6881 ? 7 : 0;
  });
  EXPECT_EQ(cm.filter(address.c_sockaddr()), 7u);
  EXPECT_EQ(seen, address.c_sockaddr());
  address.set_port(6882);
  EXPECT_EQ(cm.filter(address.c_sockaddr()), 0u);

  ConnectionManager::slot_filter_type allow_all = [](const sockaddr*) -> uint32_t { return 1; };
  // Blocking differs from having no filter. The function would return 1, but a blocked slot is not
  // run and filter() gives 0, where a manager without a filter gives 1.
  allow_all.block();
  cm.set_filter(allow_all);
  EXPECT_EQ(cm.filter(address.c_sockaddr()), 0u);
}

TEST(ConnectionManager, BuiltInResolverAnswersBeforeItReturns) {
  ConnectionManager cm;

  // The address is in host byte order and is compared only when the expected error is 0.
  struct Case {
    const char* host;
    int family;
    int error;
    uint32_t address;
  } cases[] = {
    {"127.0.0.1", AF_INET, 0, INADDR_LOOPBACK},
    {"localhost", AF_INET, 0, INADDR_LOOPBACK},
    {"", AF_INET, EAI_NONAME, 0},
    // getaddrinfo's own refusal, which needs no name service.
    {"127.0.0.1", 9999, EAI_FAMILY, 0},
  };
  for (const Case& c : cases) {
    Resolution result;
    // A null return means that no request is left pending. The result slot has run by then, so the
    // checks can follow directly without a poll pass.
    ConnectionManager::slot_resolver_result_type* pending =
      cm.slot_resolver()(c.host, c.family, SOCK_STREAM, sigc::mem_fun(result, &Resolution::receive));

    EXPECT_EQ(pending, nullptr) << c.host;
    EXPECT_EQ(result.calls, 1) << c.host;
    if (c.error == 0) {
      EXPECT_EQ(result.error, 0) << c.host;
      ASSERT_TRUE(result.has_address) << c.host;
      EXPECT_EQ(result.address, ulex::socket_address::make_inet(c.address, 0)) << c.host;
    } else {
      EXPECT_FALSE(result.has_address) << c.host;
      EXPECT_EQ(result.error, c.error) << c.host;
    }
  }

  // An empty or blocked result slot is not called.
  Resolution result;
  ConnectionManager::slot_resolver_result_type blocked = sigc::mem_fun(result, &Resolution::receive);
  blocked.block();
  EXPECT_EQ(cm.slot_resolver()("127.0.0.1", AF_INET, SOCK_DGRAM, blocked), nullptr);
  EXPECT_EQ(cm.slot_resolver()("", AF_INET, SOCK_DGRAM, ConnectionManager::slot_resolver_result_type()), nullptr);
  EXPECT_EQ(result.calls, 0);
}

// Another name for the same fixture, which gives these tests a suite of their own.
typedef LibraryTest ConnectionManagerListen;

TEST_F(ConnectionManagerListen, OpensOnTheFirstFreePortOfTheRange) {
  ConnectionManager* cm = connection_manager();
  // The argument of port() and socket_address() is an index, not a port number: socket_address(1)
  // has port first + 1.
  const loopback::OwnHost own;
  ulex::socket_address bind = own.socket_address(0);
  cm->set_bind_address(bind.c_sockaddr());

  const uint16_t first = own.port(0);
  // Holds the first port, so that opening on first to first + 2 must pass over it and settle on
  // first + 1.
  loopback::Listener taken(first, own.host);

  ASSERT_TRUE(cm->listen_open(first, first + 2));
  EXPECT_EQ(cm->listen_port(), first + 1);
  EXPECT_EQ(loopback::local_address(cm->listen()->get_fd().get_fd()), own.socket_address(1));
  // The listening socket itself counts towards size().
  EXPECT_EQ(cm->size(), 1u);

  // A range with no free port closes the listener and keeps the port
  // reported.
  EXPECT_FALSE(cm->listen_open(first, first));
  EXPECT_EQ(cm->listen_port(), first + 1);
  EXPECT_EQ(cm->listen()->port(), 0u);
  EXPECT_EQ(cm->size(), 0u);

  // A range may not start at 0 nor end below its start. Both raise an input_error, unlike a range
  // whose ports are all taken, which returns false.
  for (auto range : {std::make_pair(0, 10), std::make_pair(10, 9)})
    EXPECT_EQ(error_text<input_error>([&] { cm->listen_open(range.first, range.second); }),
              "Tried to open listening port with an invalid range.");
  EXPECT_EQ(cm->listen_port(), first + 1);

  // Both ends belong to the range, so equal ends name exactly one port.
  ASSERT_TRUE(cm->listen_open(first + 2, first + 2));
  EXPECT_EQ(cm->listen_port(), first + 2);
  cm->listen_close();
  EXPECT_EQ(cm->listen()->port(), 0u);
  EXPECT_EQ(cm->size(), 0u);
}

// Port 0 is no range: the system chooses the port, which listen_port()
// then says, and the socket listening before is closed.
TEST_F(ConnectionManagerListen, OpensOnAPortTheSystemChooses) {
  ConnectionManager* cm = connection_manager();
  ulex::socket_address bind = loopback::address(0);
  cm->set_bind_address(bind.c_sockaddr());

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(cm->listen_open_any()) << round;
    EXPECT_NE(cm->listen_port(), 0u);
    EXPECT_EQ(cm->listen()->port(), cm->listen_port());
    EXPECT_EQ(loopback::local_address(cm->listen()->get_fd().get_fd()), loopback::address(cm->listen_port()));
    // Still 1 in the second round, which opens while the first round's listener is up.
    EXPECT_EQ(cm->size(), 1u);
    ::close(loopback::connect_to(cm->listen_port()));
  }

  // The bind address still counts: one of no interface here binds nothing.
  const ulex::socket_address elsewhere = ulex::socket_address::make_inet(0xc0000201, 0);
  // The setter accepts this address, as its family is AF_INET; it is the bind that fails later.
  cm->set_bind_address(elsewhere.c_sockaddr());
  const uint16_t before = cm->listen_port();
  EXPECT_FALSE(cm->listen_open_any());
  EXPECT_EQ(cm->listen_port(), before);
  // The failed open has closed the second round's listener, although listen_port() still gives
  // that listener's port.
  EXPECT_EQ(cm->size(), 0u);
}

// The listener is left open on purpose, so cleanup() has to close it. Deleting the poll is the
// check, as it raises if the listener is still registered.
TEST_F(ConnectionManagerListen, CleanupClosesAnOpenListener) {
  ulex::socket_address bind = loopback::address(0);
  connection_manager()->set_bind_address(bind.c_sockaddr());
  ASSERT_TRUE(connection_manager()->listen_open_any());

  cleanup();
  // The poll refuses to go while a socket is still registered with it.
  EXPECT_EQ(error_text<internal_error>([&] { delete m_poll; }), "(no error)");
  // Keeps the fixture from holding a pointer to the deleted poll.
  m_poll = nullptr;
}
