/*
 * Checks an IPv4 address value laid out as a sockaddr_in, so that it can go straight to the socket
 * calls, and the orders built on it. A value starts without a family, gets AF_INET from
 * make_inet() or from parsing text, and ignores port changes while its family is another one. The
 * exact order looks at family, address and port; the host order leaves the port out. The last test
 * uses a key with the host order to group records in a multimap.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/socket_address_key.h"
#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

using ulex::socket_address;

namespace {

socket_address
inet(const char* text, uint16_t port) {
  socket_address sa = socket_address::make_inet(0, 0);
  EXPECT_TRUE(sa.set_address_str(text)) << text;
  sa.set_port(port);
  return sa;
}

// A value of some family other than AF_INET, with non-zero fields behind it.
socket_address
other_family(uint16_t family) {
  socket_address sa = inet("1.2.3.4", 80);
  sa.c_sockaddr()->sa_family = family;
  return sa;
}

// Compares the raw storage, padding included. operator == would not do, since it throws when both
// sides share a family other than AF_INET.
bool
same_bytes(const socket_address& a, const socket_address& b) {
  return std::memcmp(&a, &b, sizeof(socket_address)) == 0;
}

// The what() of the exception of type E that f throws, or a note that none came.
template <typename E>
std::string
error_text(const std::function<void()>& f) {
  // An exception of another type is not caught here and reaches the test framework, which reports
  // it as a failure.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(SocketAddress, DefaultIsUnsetAndIgnoresPort) {
  socket_address sa;
  const socket_address zero;

  EXPECT_EQ(AF_UNSPEC, sa.family());
  EXPECT_EQ(0, sa.port());
  EXPECT_EQ(0u, sa.length());
  EXPECT_EQ("", sa.address_str());
  EXPECT_FALSE(sa.is_valid());

  sa.set_port(6881);
  EXPECT_EQ(0, sa.port());
  EXPECT_TRUE(same_bytes(zero, sa));

  // Non-zero fields sit behind this family, so the zero and empty results below must come from the
  // family check and not from cleared fields.
  socket_address v6 = other_family(AF_INET6);
  const socket_address before = v6;
  v6.set_port(6881);
  EXPECT_EQ(0, v6.port());
  EXPECT_EQ("", v6.address_str());
  EXPECT_EQ(0u, v6.length());
  EXPECT_TRUE(same_bytes(before, v6));
}

TEST(SocketAddress, LayoutIsSockaddrIn) {
  const socket_address sa = socket_address::make_inet(0x01020304, 6881);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&sa);
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa.c_sockaddr());

  EXPECT_EQ(AF_INET, sin->sin_family);
  EXPECT_EQ(16u, sa.length());
  // 6881 is 0x1AE1, and the port is stored high byte first.
  EXPECT_EQ(0, std::memcmp(&sin->sin_port, "\x1a\xe1", 2));
  EXPECT_EQ(0, std::memcmp(&sin->sin_addr, "\x01\x02\x03\x04", 4));
  // Family, port and address take the first eight bytes; the rest is padding, which must be zero
  // for comparisons of raw bytes to mean anything.
  for (size_t i = 8; i < 16; ++i)
    EXPECT_EQ(0, bytes[i]) << "padding byte " << i;

  EXPECT_EQ("1.2.3.4", sa.address_str());
  EXPECT_EQ(0x01020304u, sa.address());
  EXPECT_EQ(6881, sa.port());
}

TEST(SocketAddress, WorksWithTheSocketCalls) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);

  // Port 0 lets the system choose a free port, which getsockname() reports below.
  socket_address local = inet("127.0.0.1", 0);
  ASSERT_EQ(0, ::bind(fd, local.c_sockaddr(), local.length()));

  socket_address bound;
  // Goes in as the room available and comes back as the size of the address written.
  socklen_t length = sizeof(bound);
  ASSERT_EQ(0, ::getsockname(fd, bound.c_sockaddr(), &length));
  ::close(fd);

  EXPECT_EQ(16u, length);
  EXPECT_EQ(AF_INET, bound.family());
  EXPECT_EQ("127.0.0.1", bound.address_str());
  EXPECT_NE(0, bound.port());
  EXPECT_TRUE(bound.is_valid());
}

TEST(SocketAddress, AddressTextRoundTrip) {
  struct Case {
    const char* text;
    uint32_t address;
  };
  const Case cases[] = {
    {"10.0.0.1", 0x0a000001},
    {"0.0.0.0", 0},
    {"255.255.255.255", 0xffffffff},
    {"192.168.1.254", 0xc0a801fe},
  };

  for (const Case& c : cases) {
    // Starts unset, so a successful parse has to set the family as well as the address.
    socket_address sa;
    ASSERT_TRUE(sa.set_address_str(c.text)) << c.text;
    EXPECT_EQ(AF_INET, sa.family()) << c.text;
    EXPECT_EQ(c.address, sa.address()) << c.text;
    EXPECT_EQ(c.text, sa.address_str());
    EXPECT_EQ(0, sa.port()) << c.text;
  }

  // Parsing replaces the address and keeps the port.
  socket_address sa = inet("1.2.3.4", 6881);
  ASSERT_TRUE(sa.set_address_str("5.6.7.8"));
  EXPECT_EQ("5.6.7.8", sa.address_str());
  EXPECT_EQ(6881, sa.port());
}

TEST(SocketAddress, BadAddressTextLeavesValueUnchanged) {
  const std::string bad[] = {
    "",          "1.2.3",    "1.2.3.4.5", "1.2.3.256",  "::1",
    "localhost", " 1.2.3.4", "1.2.3.4 ",  "1.2.3.4:80", std::string("1.2.3.4\0junk", 12),
  };
  // With an unset and a filled start, a failed parse can neither set the family nor wipe old
  // fields unnoticed.
  const socket_address starts[] = {socket_address(), inet("5.6.7.8", 99)};

  for (const socket_address& start : starts) {
    for (const std::string& text : bad) {
      socket_address sa = start;
      EXPECT_FALSE(sa.set_address_str(text)) << "'" << text << "'";
      EXPECT_TRUE(same_bytes(start, sa)) << "'" << text << "'";
    }
  }
}

TEST(SocketAddress, IsValidNeedsFamilyAddressAndPort) {
  struct Case {
    socket_address sa;
    bool valid;
  };
  // A zero address or a zero port is enough to make a value invalid. The AF_INET6 entry has both
  // fields non-zero, so its family alone decides.
  const Case cases[] = {
    {inet("1.2.3.4", 6881), true},   {inet("1.2.3.4", 1), true},  {inet("0.0.0.0", 6881), false},
    {inet("0.0.0.0", 0), false},     {inet("1.2.3.4", 0), false}, {socket_address(), false},
    {other_family(AF_INET6), false},
  };

  for (const Case& c : cases)
    EXPECT_EQ(c.valid, c.sa.is_valid()) << c.sa.family() << " " << c.sa.address_str() << ":" << c.sa.port();
}

// Each pair under both orders: the exact one (==, <) and the host one
// (socket_address_less, socket_address_less_ruz), which ignores ports.
TEST(SocketAddressOrder, ExactAndHostOrders) {
  struct Case {
    const char* name;
    socket_address a, b;
    // The first three belong to the exact order, the host_ pair to the order without ports. Both
    // host_ flags false means that the two count as the same host.
    bool equal, a_less, b_less, host_a_less, host_b_less;
  };
  const Case cases[] = {
    {"same", inet("1.2.3.4", 80), inet("1.2.3.4", 80), true, false, false, false, false},
    {"port only", inet("1.2.3.4", 80), inet("1.2.3.4", 81), false, true, false, false, false},
    // Numeric port order; network byte order would put 256 first.
    {"port 1 vs 256", inet("1.2.3.4", 1), inet("1.2.3.4", 256), false, true, false, false, false},
    {"9 vs 10", inet("9.0.0.1", 1), inet("10.0.0.1", 1), false, true, false, true, false},
    // Numeric address order; network byte order would put 2.0.0.1 first.
    {"1.0.0.2 vs 2.0.0.1", inet("1.0.0.2", 1), inet("2.0.0.1", 1), false, true, false, true, false},
    {"address before port", inet("9.0.0.1", 2), inet("10.0.0.1", 1), false, true, false, true, false},
    {"unspec vs inet", socket_address(), inet("1.2.3.4", 80), false, true, false, true, false},
    {"inet vs inet6", inet("255.255.255.255", 65535), other_family(AF_INET6), false, true, false, true, false},
    {"unspec vs inet6", socket_address(), other_family(AF_INET6), false, true, false, true, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.equal, c.a == c.b);
    EXPECT_EQ(c.equal, c.b == c.a);
    EXPECT_EQ(!c.equal, c.a != c.b);
    EXPECT_EQ(c.a_less, c.a < c.b);
    // Asking in both directions catches an order that calls each side less than the other.
    EXPECT_EQ(c.b_less, c.b < c.a);
    EXPECT_EQ(c.host_a_less, vandrel::socket_address_less(c.a.c_sockaddr(), c.b.c_sockaddr()));
    EXPECT_EQ(c.host_b_less, vandrel::socket_address_less(c.b.c_sockaddr(), c.a.c_sockaddr()));
    EXPECT_EQ(c.host_a_less, vandrel::socket_address_less_ruz(c.a, c.b));
    EXPECT_EQ(c.host_b_less, vandrel::socket_address_less_ruz(c.b, c.a));
  }
}

// Two values that share a family other than AF_INET cannot be compared, and this includes two
// default values. When the families differ, the family alone gives the answer and nothing is
// thrown.
TEST(SocketAddressOrder, EqualNonInetFamiliesThrow) {
  const socket_address pairs[][2] = {
    {socket_address(), socket_address()},
    {other_family(AF_INET6), other_family(AF_INET6)},
    {other_family(AF_UNIX), other_family(AF_UNIX)},
  };

  for (const auto& p : pairs) {
    SCOPED_TRACE(p[0].family());
    EXPECT_EQ("socket_address::operator == (rhs) invalid type comparison.",
              error_text<std::logic_error>([&] { (void)(p[0] == p[1]); }));
    EXPECT_EQ("socket_address::operator < (rhs) invalid type comparison.",
              error_text<std::logic_error>([&] { (void)(p[0] < p[1]); }));
    EXPECT_EQ(
      "socket_address_key(...) tried to compare an invalid family type.",
      error_text<vandrel::internal_error>([&] { vandrel::socket_address_less(p[0].c_sockaddr(), p[1].c_sockaddr()); }));
    EXPECT_EQ("socket_address_key(...) tried to compare an invalid family type.",
              error_text<vandrel::internal_error>([&] { vandrel::socket_address_less_ruz(p[0], p[1]); }));
  }
}

// The peer table is a multimap under the key: every record of one host sits
// together and one equal_range finds them, whatever the port.
TEST(SocketAddressKey, MultimapGroupsOneHostWhateverThePort) {
  // The table below keeps pointers to these elements and to their sockaddr, so the vector must not
  // change while the table is in use.
  const std::vector<socket_address> records = {
    inet("10.0.0.1", 80), inet("1.2.3.4", 80), inet("9.0.0.1", 80), inet("1.2.3.4", 81), inet("1.2.3.5", 80),
  };

  std::multimap<vandrel::socket_address_key, const socket_address*> table;
  for (const socket_address& sa : records)
    table.emplace(vandrel::socket_address_key(sa.c_sockaddr()), &sa);

  std::vector<std::string> hosts;
  for (const auto& entry : table)
    hosts.push_back(entry.second->address_str());
  EXPECT_EQ((std::vector<std::string>{"1.2.3.4", "1.2.3.4", "1.2.3.5", "9.0.0.1", "10.0.0.1"}), hosts);

  // No record has port 6881, so the lookup can find the host only by leaving the port out.
  const socket_address probe = inet("1.2.3.4", 6881);
  auto range = table.equal_range(vandrel::socket_address_key(probe.c_sockaddr()));
  std::vector<uint16_t> ports;
  for (auto it = range.first; it != range.second; ++it) {
    // The key refers to the sockaddr it was made from and holds no copy, so the record has to
    // outlive its key.
    EXPECT_EQ(it->second->c_sockaddr(), it->first.c_sockaddr());
    ports.push_back(it->second->port());
  }
  // Sorted so that the check does not depend on the order of records with equal keys.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ((std::vector<uint16_t>{80, 81}), ports);
}
