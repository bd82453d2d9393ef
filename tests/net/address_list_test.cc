#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/address_list.h"
#include "vandrel/object.h"

using vandrel::AddressList;
using vandrel::Object;

namespace {

std::vector<std::string>
endpoints(const AddressList& list) {
  std::vector<std::string> result;
  for (const ulex::socket_address& a : list)
    result.push_back(a.address_str() + ":" + std::to_string(a.port()));
  return result;
}

Object
peer_entry(const Object& ip, const Object& port) {
  Object entry = Object::create_map();
  entry.insert_key("ip", ip);
  entry.insert_key("port", port);
  return entry;
}

}  // namespace

// Every whole 6-byte entry is taken, unusable ones too; a short tail is not.
TEST(AddressList, CompactEntriesAllTakenTailIgnored) {
  // The explicit length of 12 keeps the zero bytes, at which a plain C string would end. Ports are
  // in network order: 0x1a 0xe1 is 26 * 256 + 225 = 6881.
  const std::string two("\x01\x02\x03\x04\x1a\xe1"
                        "\x00\x00\x00\x00\x00\x00",
                        12);

  AddressList list;
  list.parse_address_compact(two);
  EXPECT_EQ((std::vector<std::string>{"1.2.3.4:6881", "0.0.0.0:0"}), endpoints(list));
  EXPECT_EQ(AF_INET, list.back().family());

  AddressList tail;
  // 13 bytes hold two whole entries, and the one byte left over is dropped.
  tail.parse_address_compact(two + "\x7f");
  EXPECT_EQ(2u, tail.size());

  AddressList none;
  none.parse_address_compact(std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_TRUE(none.empty());
}

TEST(AddressList, ParseAddressAcceptsOnlyDottedQuadAndPortInRange) {
  struct Case {
    const char* name;
    Object entry;
    const char* expected;  // null: invalid
  };
  const Case cases[] = {
    {"valid", peer_entry(Object("10.0.0.1"), Object(int64_t(6881))), "10.0.0.1:6881"},
    {"port 1", peer_entry(Object("10.0.0.1"), Object(int64_t(1))), "10.0.0.1:1"},
    {"port 65535", peer_entry(Object("10.0.0.1"), Object(int64_t(65535))), "10.0.0.1:65535"},
    {"port 0", peer_entry(Object("10.0.0.1"), Object(int64_t(0))), nullptr},
    {"port 65536", peer_entry(Object("10.0.0.1"), Object(int64_t(65536))), nullptr},
    {"port -1", peer_entry(Object("10.0.0.1"), Object(int64_t(-1))), nullptr},
    {"port string", peer_entry(Object("10.0.0.1"), Object("6881")), nullptr},
    {"host name", peer_entry(Object("tracker.example"), Object(int64_t(6881))), nullptr},
    {"short quad", peer_entry(Object("10.0.1"), Object(int64_t(6881))), nullptr},
    {"ip integer", peer_entry(Object(int64_t(167772161)), Object(int64_t(6881))), nullptr},
    {"not a map", Object("10.0.0.1:6881"), nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ulex::socket_address a = AddressList::parse_address(c.entry);

    if (c.expected == nullptr) {
      // A failed parse is reported by the returned address, which has no family.
      EXPECT_EQ(AF_UNSPEC, a.family());
      EXPECT_FALSE(a.is_valid());
    } else {
      EXPECT_EQ(c.expected, a.address_str() + ":" + std::to_string(a.port()));
    }
  }

  Object no_port = Object::create_map();
  no_port.insert_key("ip", Object("10.0.0.1"));
  EXPECT_FALSE(AddressList::parse_address(no_port).is_valid());
}

// The normal (dictionary) form keeps order and drops the entries that do not
// parse, 0.0.0.0 included.
TEST(AddressList, NormalFormDropsInvalidEntries) {
  Object::list_type peers;
  peers.push_back(peer_entry(Object("1.2.3.4"), Object(int64_t(80))));
  peers.push_back(peer_entry(Object("1.2.3.4"), Object(int64_t(0))));
  peers.push_back(peer_entry(Object("0.0.0.0"), Object(int64_t(80))));
  peers.push_back(Object(int64_t(5)));
  // Cut to 16 bits, 70000 would pass as port 4464. The good entry after it shows that a bad one
  // does not end the parse.
  peers.push_back(peer_entry(Object("5.6.7.8"), Object(int64_t(70000))));
  peers.push_back(peer_entry(Object("5.6.7.8"), Object(int64_t(443))));

  AddressList list;
  list.parse_address_normal(peers);
  EXPECT_EQ((std::vector<std::string>{"1.2.3.4:80", "5.6.7.8:443"}), endpoints(list));
}
