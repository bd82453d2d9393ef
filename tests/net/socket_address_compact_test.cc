/*
 * Pins down the 6-byte compact form of an IPv4 endpoint: four address bytes, then two port bytes,
 * both in network order. Single values are converted from and to ulex::socket_address, host-order
 * numbers and raw bytes, and the results must agree with each other. The list functions are then
 * checked for cutting a string into such entries and for appending them. Last comes the ordering,
 * which has to be the numeric one for sorted-range algorithms to give the expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "net/socket_address_compact.h"
#include "ulex/socket_address.h"

using vandrel::SocketAddressCompact;
using vandrel::SocketAddressCompact_less;

namespace {

// The length is passed explicitly because address and port bytes may be zero, which would end a C
// string early.
std::string
bytes_of(const SocketAddressCompact& c) {
  return std::string(c.data(), SocketAddressCompact::size_bytes);
}

std::string
endpoint(const SocketAddressCompact& c) {
  return c.to_socket_address().address_str() + ":" + std::to_string(c.port());
}

}  // namespace

// Every way in yields the same 6 wire bytes, and every way out gives the
// endpoint back.
TEST(SocketAddressCompact, WireBytesBothWays) {
  // Text and address_h describe the same address, the latter in host byte order, so both
  // constructors can be held against the same bytes.
  struct Case {
    const char* address;
    uint32_t address_h;
    uint16_t port;
    std::string bytes;
  };
  // Port 6881 is 0x1ae1 and becomes 1a e1; port 256 becomes 01 00, which would read 00 01 with the
  // bytes swapped. The explicit length 6 keeps zero bytes in the strings.
  const Case cases[] = {
    {"1.2.3.4", 0x01020304, 6881, std::string("\x01\x02\x03\x04\x1a\xe1", 6)},
    {"10.0.0.1", 0x0a000001, 256, std::string("\x0a\x00\x00\x01\x01\x00", 6)},
    {"255.255.255.255", 0xffffffff, 65535, std::string("\xff\xff\xff\xff\xff\xff", 6)},
    {"0.0.0.0", 0, 0, std::string(6, '\0')},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ulex::socket_address sa;
    ASSERT_TRUE(sa.set_address_str(c.address));
    sa.set_port(c.port);

    EXPECT_EQ(c.bytes, bytes_of(SocketAddressCompact(sa)));
    EXPECT_EQ(c.bytes, bytes_of(SocketAddressCompact(c.address_h, c.port)));

    const SocketAddressCompact read = SocketAddressCompact::from_bytes(c.bytes.data());
    EXPECT_EQ(c.address_h, read.address());
    EXPECT_EQ(c.port, read.port());
    EXPECT_EQ(SocketAddressCompact(sa), read);

    const ulex::socket_address back = read.to_socket_address();
    EXPECT_EQ(AF_INET, back.family());
    EXPECT_EQ(c.address, back.address_str());
    EXPECT_EQ(c.port, back.port());
    EXPECT_TRUE(back == sa);
  }
}

TEST(SocketAddressCompact, ListReadTakesWholeEntriesOnly) {
  // The 18 is needed: the second entry is all zero bytes, and without a length the string would
  // stop at the first of them.
  const std::string entries("\x01\x02\x03\x04\x1a\xe1"
                            "\x00\x00\x00\x00\x00\x00"
                            "\xff\xff\xff\xff\x00\x50",
                            18);
  // The number of entries is length / 6 rounded down: 17 bytes give two, and the five left over
  // are dropped without an error.
  struct Case {
    size_t length;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
    {0, {}},
    {5, {}},
    {6, {"1.2.3.4:6881"}},
    {12, {"1.2.3.4:6881", "0.0.0.0:0"}},
    {13, {"1.2.3.4:6881", "0.0.0.0:0"}},
    {17, {"1.2.3.4:6881", "0.0.0.0:0"}},
    // Unusable addresses are kept; filtering them is the caller's job.
    {18, {"1.2.3.4:6881", "0.0.0.0:0", "255.255.255.255:80"}},
  };

  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SocketAddressCompact& sa : vandrel::compact_list_read(entries.substr(0, c.length)))
      got.push_back(endpoint(sa));
    EXPECT_EQ(c.expected, got) << "length " << c.length;
  }
}

TEST(SocketAddressCompact, ListAppendWritesWireBytes) {
  const std::vector<SocketAddressCompact> entries = {SocketAddressCompact(0x01020304, 6881),
                                                     SocketAddressCompact(0x0a000001, 1),
                                                     SocketAddressCompact(0x01020304, 6882)};

  // Starting with a byte that is not part of any entry shows that appending leaves existing
  // content alone. The result is 1 + 3 * 6 = 19 bytes.
  std::string list("x");
  for (const SocketAddressCompact& sa : entries)
    vandrel::compact_list_append(list, sa);

  EXPECT_EQ(std::string("x"
                        "\x01\x02\x03\x04\x1a\xe1"
                        "\x0a\x00\x00\x01\x00\x01"
                        "\x01\x02\x03\x04\x1a\xe2",
                        19),
            list);
  // Reading starts after the x, since entries are cut at multiples of six from the start of the
  // string. Order is kept, and so are two ports of one host.
  EXPECT_EQ(entries, vandrel::compact_list_read(list.substr(1)));
}

// Sorted by address then port (numeric, not wire order), a set difference
// keeps one host's other ports apart, as peer exchange needs.
TEST(SocketAddressCompact, LessSortsForSetDifference) {
  // Chosen so that byte order matters: on a little-endian machine the raw wire bytes of port 256
  // would load as 1 and those of port 2 as 512, reversing the two.
  std::vector<SocketAddressCompact> current = {
    SocketAddressCompact(0x02000001, 1),
    SocketAddressCompact(0x01000002, 256),
    SocketAddressCompact(0x01000002, 1),
    SocketAddressCompact(0x01000002, 2),
  };
  std::vector<SocketAddressCompact> sent = {SocketAddressCompact(0x01000002, 2), SocketAddressCompact(0x09000000, 1)};

  // std::set_difference requires both ranges to be sorted by the same comparison it is given,
  // hence the same functor in all three calls.
  std::sort(current.begin(), current.end(), SocketAddressCompact_less());
  std::sort(sent.begin(), sent.end(), SocketAddressCompact_less());

  std::vector<std::string> order;
  for (const SocketAddressCompact& sa : current)
    order.push_back(endpoint(sa));
  EXPECT_EQ((std::vector<std::string>{"1.0.0.2:1", "1.0.0.2:2", "1.0.0.2:256", "2.0.0.1:1"}), order);

  std::vector<SocketAddressCompact> added;
  std::set_difference(current.begin(), current.end(), sent.begin(), sent.end(), std::back_inserter(added),
                      SocketAddressCompact_less());
  std::vector<std::string> added_text;
  for (const SocketAddressCompact& sa : added)
    added_text.push_back(endpoint(sa));
  EXPECT_EQ((std::vector<std::string>{"1.0.0.2:1", "1.0.0.2:256", "2.0.0.1:1"}), added_text);
}
