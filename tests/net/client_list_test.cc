/*
 * Tests how a 20-byte peer id is recognised as a client and looked up in an ordered table of
 * ClientInfo rows. retrieve_id() decodes the type, key and version from the shape of the id, and
 * the first row that fits supplies the description. An id of a known shape without a row still
 * succeeds, described as "Unknown"; an id of no known shape fails and yields the unknown row with
 * its version range closed to 0.0.0.0. The later tests add rows, compare rows directly and run
 * random ids through the decoder.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "vandrel/client_info.h"
#include "vandrel/client_list.h"
#include "vandrel/exceptions.h"
#include "vandrel/hash_string.h"

using namespace vandrel;

namespace {

// A 20-byte peer id: the prefix (which may hold NUL bytes) padded with 'x'.
HashString
peer_id(const std::string& prefix) {
  std::string id = prefix;
  // The padding is neither a hex digit nor a dash, so it cannot pass for a version digit or a
  // separator. A prefix longer than 20 bytes would be cut.
  id.resize(HashString::size_data, 'x');
  return HashString::from_string(id);
}

// Reads exactly four bytes and prints each as an unsigned number, so 0xff shows as 255.
std::string
dotted(const uint8_t* v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::string
key_text(const ClientInfo& info) {
  // One-character keys have a zero second byte. The unknown row's empty key therefore gives a
  // string of one NUL and not an empty string, which is why expect_unknown() looks at the key
  // bytes directly.
  return std::string(info.key(), info.key()[1] == '\0' ? 1 : 2);
}

// Expects the unknown row as retrieve_unknown() hands it out.
void
expect_unknown(const ClientList& list, const ClientInfo& info) {
  EXPECT_EQ(ClientInfo::TYPE_UNKNOWN, info.type());
  EXPECT_EQ(0, info.key()[0]);
  EXPECT_EQ(0, info.key()[1]);
  EXPECT_EQ("0.0.0.0", dotted(info.version()));
  EXPECT_EQ("0.0.0.0", dotted(info.upper_version()));
  // This compares pointers: the result must refer to the same description record as the table's
  // first row.
  EXPECT_EQ(list.front().info(), info.info());
}

// A ClientInfo row for the comparator tables.
ClientInfo
row(ClientInfo::id_type t, const char* key, std::vector<uint8_t> version, std::vector<uint8_t> upper) {
  ClientInfo info;
  info.set_type(t);
  // At most two key bytes are copied; a one-letter key leaves the second byte as the constructor
  // set it.
  std::memcpy(info.mutable_key(), key, std::min<size_t>(2, std::strlen(key)));
  // Both vectors must hold at least four elements, since the copies do not look at their size.
  std::memcpy(info.mutable_version(), version.data(), 4);
  std::memcpy(info.mutable_upper_version(), upper.data(), 4);
  return info;
}

TEST(ClientList, BuiltInTableInOrder) {
  ClientList list;
  const std::vector<std::string> keys = {"AZ", "BC", "CD", "KT", "LT", "vd", "UT", "M",  "T",  "AR", "BB",
                                         "BX", "BS", "CT", "DE", "ES", "LP", "MT", "MP", "QT", "RT", "SZ",
                                         "SS", "SB", "TN", "TS", "TR", "XT", "ZT", "A",  "S",  "U",  "O",
                                         "AX", "BF", "BG", "BR", "EB", "HL", "qB", "UL", "XL", "R"};
  // Row 0 is the unknown row, so the 43 keys make 44 rows and key i sits at index i + 1. Adding a
  // built-in client changes this list and the row counts expected by the insert tests.
  ASSERT_EQ(keys.size() + 1, list.size());

  const ClientInfo& unknown = list.front();
  EXPECT_EQ(ClientInfo::TYPE_UNKNOWN, unknown.type());
  EXPECT_EQ(0, unknown.key()[0]);
  EXPECT_EQ(0, unknown.key()[1]);
  EXPECT_EQ("0.0.0.0", dotted(unknown.version()));
  EXPECT_EQ("255.255.255.255", dotted(unknown.upper_version()));
  EXPECT_STREQ("Unknown", unknown.short_description());

  for (size_t i = 0; i < keys.size(); ++i) {
    const ClientInfo& r = list[i + 1];
    const std::string& k = keys[i];
    // The type follows from the key here: two letters are the dashed Azureus shape, M is the
    // mainline row, and the other single letters are compact.
    ClientInfo::id_type expected = k.size() == 2 ? ClientInfo::TYPE_AZUREUS
                                   : k == "M"    ? ClientInfo::TYPE_MAINLINE
                                                 : ClientInfo::TYPE_COMPACT;
    EXPECT_EQ(k, key_text(r)) << i;
    EXPECT_EQ(expected, r.type()) << k;
    EXPECT_EQ("0.0.0.0", dotted(r.version())) << k;
    EXPECT_EQ("255.255.255.255", dotted(r.upper_version())) << k;
    // No row shares the unknown row's record, so changing one description cannot change that of
    // the unknown client.
    EXPECT_NE(unknown.info(), r.info()) << k;
  }
}

struct DecodeCase {
  std::string prefix;
  ClientInfo::id_type type;
  std::string key;
  std::string version;
  std::string description;
};

TEST(ClientList, RetrieveIdDecodesEachShape) {
  const DecodeCase cases[] = {
    {"-vd0C60-", ClientInfo::TYPE_AZUREUS, "vd", "0.12.6.0", "vandrel"},
    {"-UT1850-", ClientInfo::TYPE_AZUREUS, "UT", "1.8.5.0", "uTorrent"},
    {"-TRabcf-", ClientInfo::TYPE_AZUREUS, "TR", "10.11.12.15", "Transmission"},
    {"-AZ2500-", ClientInfo::TYPE_AZUREUS, "AZ", "2.5.0.0", "Azureus"},
    {"-ZZ1234-", ClientInfo::TYPE_AZUREUS, "ZZ", "1.2.3.4", "Unknown"},
    {"-Vd0C60-", ClientInfo::TYPE_AZUREUS, "Vd", "0.12.6.0", "Unknown"},
    {"M4-3-6--", ClientInfo::TYPE_MAINLINE, "M", "4.3.6.0", "Mainline"},
    {"M4-20-8-", ClientInfo::TYPE_MAINLINE, "M", "4.20.8.0", "Mainline"},
    {"M4-3-6-x", ClientInfo::TYPE_MAINLINE, "M", "4.3.6.0", "Mainline"},
    {"Q1-2-3--", ClientInfo::TYPE_MAINLINE, "Q", "1.2.3.0", "Unknown"},
    {"T03B----", ClientInfo::TYPE_COMPACT, "T", "0.3.11.0", "BitTornado"},
    {"Sf0a-xyz", ClientInfo::TYPE_COMPACT, "S", "15.0.10.0", "S"},
    // M as a compact id is another row than M as a mainline id.
    {"M123-xyz", ClientInfo::TYPE_COMPACT, "M", "1.2.3.0", "Unknown"},
  };
  ClientList list;

  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.prefix);
    ClientInfo info;
    // True means that the shape was recognised, not that a row was found: "-ZZ1234-" passes here
    // and is described as "Unknown".
    ASSERT_TRUE(list.retrieve_id(&info, peer_id(c.prefix)));
    EXPECT_EQ(c.type, info.type());
    EXPECT_EQ(c.key, key_text(info));
    EXPECT_EQ(c.version, dotted(info.version()));
    // Both ends of the range are set to the decoded version, so a result stands for a single
    // version.
    EXPECT_EQ(c.version, dotted(info.upper_version()));
    EXPECT_EQ(c.description, info.short_description());
  }
}

TEST(ClientList, RetrieveIdRefusesOtherShapes) {
  // Most of these differ from a valid id in one detail, such as a digit in the key, a "g" among
  // the hex digits or a missing dash. The explicit lengths keep embedded zero bytes. The literals
  // with bytes above 0x7f are split because a hex escape would otherwise take in the digits that
  // follow it.
  const std::string prefixes[] = {
    "1ABC-xyz",
    "11-2-3--",
    "-v10C60-",
    "-vd0C6g-",
    "-vd0C60x",
    "T03G----",
    "M4-3x6--",
    "M4-20-8x",
    "M4-20x8-",
    "M4x3-6--",
    std::string("M4-3-6\0\0", 8),
    std::string("-vd\0C60-", 8),
    "\x80"
    "123-xyz",
    "-\xc1\xe4"
    "1234-",
    "\xff"
    "4-3-6--",
  };
  ClientList list;

  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    ClientInfo info;
    ASSERT_FALSE(list.retrieve_id(&info, peer_id(prefix)));
    expect_unknown(list, info);
  }
}

TEST(ClientList, RetrieveIdOverwritesAnEarlierResult) {
  ClientList list;
  ClientInfo info;

  ASSERT_TRUE(list.retrieve_id(&info, peer_id("-vd0C60-")));
  // The same object is reused, so a failed call must clear the key and version left by the earlier
  // success.
  ASSERT_FALSE(list.retrieve_id(&info, peer_id("not a peer id")));
  expect_unknown(list, info);

  ASSERT_TRUE(list.retrieve_id(&info, peer_id("-UT1850-")));
  // The key before this call is "UT". If only the first byte were written, the compact key "T"
  // would read as "TT".
  ASSERT_TRUE(list.retrieve_id(&info, peer_id("T03B----")));
  EXPECT_EQ(0, info.key()[1]);
  EXPECT_STREQ("BitTornado", info.short_description());
}

TEST(ClientList, RetrieveUnknownClosesTheVersionRange) {
  ClientList list;
  ClientInfo info;
  ASSERT_TRUE(list.retrieve_id(&info, peer_id("-vd0C60-")));

  list.retrieve_unknown(&info);
  expect_unknown(list, info);
  EXPECT_STREQ("Unknown", info.short_description());
  // Only the caller's copy has its range closed; the row in the table keeps its open upper bound.
  EXPECT_EQ("255.255.255.255", dotted(list.front().upper_version()));
}

TEST(ClientList, AddedRowsMatchOnlyAfterEarlierRows) {
  ClientList list;
  // The built-in "vd" row stands earlier and covers every version, so this one is never reached.
  list.insert_helper(ClientInfo::TYPE_AZUREUS, "vd", nullptr, nullptr, "shadowed");
  list.insert_helper(ClientInfo::TYPE_AZUREUS, "ZZ", "\x01\x00\x00\x00", "\x01\xff\xff\xff", "Zed 1");
  list.insert_helper(ClientInfo::TYPE_AZUREUS, "ZZ", nullptr, nullptr, "Zed");
  // A mainline key has one character, so "Qx" is stored as "Q". The upper bound is inclusive:
  // 9.9.9 matches, while 9.10.0 is above it because fields compare as numbers, not as text.
  list.insert_helper(ClientInfo::TYPE_MAINLINE, "Qx", "\x00\x00\x00\x00", "\x09\x09\x09\x00", "Q");

  struct {
    const char* prefix;
    const char* description;
  } cases[] = {
    {"-vd0C60-", "vandrel"}, {"-ZZ1234-", "Zed 1"}, {"-ZZ1fff-", "Zed 1"},   {"-ZZ0fff-", "Zed"},
    {"-ZZ2000-", "Zed"},     {"Q9-9-9--", "Q"},     {"Q9-10-0-", "Unknown"},
  };

  for (const auto& c : cases) {
    ClientInfo info;
    ASSERT_TRUE(list.retrieve_id(&info, peer_id(c.prefix))) << c.prefix;
    EXPECT_STREQ(c.description, info.short_description()) << c.prefix;
  }
}

TEST(ClientList, InsertCopiesKeyAndDefaultsTheVersions) {
  ClientList list;

  // Only the first two characters of "ABC" are kept, and the null upper bound becomes
  // 255.255.255.255. The description reads "Unknown", yet the row has a record of its own.
  ClientInfo& a = list.insert(ClientInfo::TYPE_AZUREUS, "ABC", "\x01\x02\x80\xff", nullptr);
  EXPECT_EQ(ClientInfo::TYPE_AZUREUS, a.type());
  EXPECT_EQ("AB", key_text(a));
  EXPECT_EQ("1.2.128.255", dotted(a.version()));
  EXPECT_EQ("255.255.255.255", dotted(a.upper_version()));
  EXPECT_STREQ("Unknown", a.short_description());
  EXPECT_NE(list.front().info(), a.info());

  ClientInfo& b = list.insert(ClientInfo::TYPE_COMPACT, "Q", nullptr, "\x07\x00\x00\x01");
  EXPECT_EQ('Q', b.key()[0]);
  // Two bytes are copied for this type as well; the second is the terminator of "Q".
  EXPECT_EQ(0, b.key()[1]);
  EXPECT_EQ("0.0.0.0", dotted(b.version()));
  EXPECT_EQ("7.0.0.1", dotted(b.upper_version()));

  // The helper keeps only as much of the key as the type carries.
  ClientInfo& c = list.insert_helper(ClientInfo::TYPE_COMPACT, "QR", nullptr, nullptr, "Q client");
  EXPECT_EQ("Q", key_text(c));
  EXPECT_STREQ("Q client", c.short_description());
  EXPECT_EQ(47u, list.size());
}

TEST(ClientList, InsertRefusesAnUnknownType) {
  ClientList list;
  // One past TYPE_MAINLINE is not a valid type; the cast is needed to pass such a value at all.
  const auto bad = static_cast<ClientInfo::id_type>(ClientInfo::TYPE_MAINLINE + 1);

  EXPECT_EQ("Invalid client info id type.", error_text<input_error>([&] { list.insert(bad, "ZZ", nullptr, nullptr); }));
  EXPECT_EQ("Invalid client info id type.",
            error_text<input_error>([&] { list.insert_helper(bad, "ZZ", nullptr, nullptr, "Zed"); }));
  // A refused insert leaves no row behind, so the table still has its 44 built-in ones.
  EXPECT_EQ(44u, list.size());
}

TEST(ClientInfo, KeyAndVersionSizes) {
  // These sizes are the parts that vary in each shape: "-vd0C60-" carries 2 key characters and 4
  // version fields, "T03B" carries 1 and 3.
  struct {
    ClientInfo::id_type type;
    uint32_t key;
    uint32_t version;
  } cases[] = {
    {ClientInfo::TYPE_UNKNOWN, 0, 0},
    {ClientInfo::TYPE_AZUREUS, 2, 4},
    {ClientInfo::TYPE_COMPACT, 1, 3},
    {ClientInfo::TYPE_MAINLINE, 1, 3},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(c.key, ClientInfo::key_size(c.type)) << c.type;
    EXPECT_EQ(c.version, ClientInfo::version_size(c.type)) << c.type;
  }
}

TEST(ClientInfo, Comparators) {
  const auto AZ = ClientInfo::TYPE_AZUREUS;
  const auto CO = ClientInfo::TYPE_COMPACT;

  // Ranges include both ends, so "touching" intersects at 2.0.0.0. For "overlap" only
  // less_disjoint puts a first; less_intersects does so when a's range lies wholly below b's, or
  // when its type or key is lower. Type outranks key, as "lower type" shows with Z before A. Bytes
  // compare unsigned: as signed values, 200 would be -56 and sort below 0.
  struct {
    const char* name;
    ClientInfo a;
    ClientInfo b;
    bool intersects;
    bool less_disjoint;
    bool less_intersects;
  } cases[] = {
    {"overlap", row(AZ, "AB", {1, 0, 0, 0}, {2, 0, 0, 0}), row(AZ, "AB", {1, 5, 0, 0}, {3, 0, 0, 0}), true, true,
     false},
    {"touching", row(AZ, "AB", {2, 0, 0, 0}, {3, 0, 0, 0}), row(AZ, "AB", {1, 0, 0, 0}, {2, 0, 0, 0}), true, false,
     false},
    {"below", row(AZ, "AB", {1, 0, 0, 0}, {1, 9, 0, 0}), row(AZ, "AB", {2, 0, 0, 0}, {3, 0, 0, 0}), false, true, true},
    {"above", row(AZ, "AB", {4, 0, 0, 0}, {5, 0, 0, 0}), row(AZ, "AB", {2, 0, 0, 0}, {3, 0, 0, 0}), false, false,
     false},
    {"unsigned versions", row(AZ, "AB", {200, 0, 0, 0}, {200, 0, 0, 0}), row(AZ, "AB", {0, 0, 0, 0}, {100, 0, 0, 0}),
     false, false, false},
    {"lower key", row(AZ, "AA", {0, 0, 0, 0}, {1, 0, 0, 0}), row(AZ, "AB", {0, 0, 0, 0}, {1, 0, 0, 0}), false, true,
     true},
    {"unsigned keys", row(AZ, "A\xff", {0, 0, 0, 0}, {1, 0, 0, 0}), row(AZ, "AB", {0, 0, 0, 0}, {1, 0, 0, 0}), false,
     false, false},
    {"other type", row(AZ, "A", {0, 0, 0, 0}, {1, 0, 0, 0}), row(CO, "A", {0, 0, 0, 0}, {1, 0, 0, 0}), false, true,
     true},
    {"lower type", row(AZ, "Z", {0, 0, 0, 0}, {1, 0, 0, 0}), row(CO, "A", {0, 0, 0, 0}, {1, 0, 0, 0}), false, true,
     true},
    {"higher type", row(CO, "A", {0, 0, 0, 0}, {1, 0, 0, 0}), row(AZ, "Z", {0, 0, 0, 0}, {1, 0, 0, 0}), false, false,
     false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.intersects, ClientInfo::intersects(c.a, c.b));
    // Intersection must not depend on the order of its arguments.
    EXPECT_EQ(c.intersects, ClientInfo::intersects(c.b, c.a));
    EXPECT_EQ(c.less_disjoint, ClientInfo::less_disjoint(c.a, c.b));
    EXPECT_EQ(c.less_intersects, ClientInfo::less_intersects(c.a, c.b));
    // The greater forms must equal the less forms with the arguments swapped.
    EXPECT_EQ(c.less_disjoint, ClientInfo::greater_disjoint(c.b, c.a));
    EXPECT_EQ(c.less_intersects, ClientInfo::greater_intersects(c.b, c.a));
  }
}

// Random ids, half of them built from the characters the shapes are made of
// so that the recognised paths are reached too.
TEST(ClientList, RetrieveIdOnRandomIds) {
  static const char shape_chars[] = "-0123456789ABCDEFabcdefMTvdZz";
  ClientList list;
  // The fixed seed gives the same ids on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  uint32_t recognised = 0;

  for (int n = 0; n < 100000; ++n) {
    HashString id;
    // Even rounds draw from all byte values, odd rounds from shape_chars; the - 1 leaves out the
    // literal's terminating zero.
    for (size_t i = 0; i < HashString::size_data; ++i)
      id.data()[i] =
        n % 2 == 0 ? static_cast<char>(random() & 0xff) : shape_chars[random() % (sizeof(shape_chars) - 1)];

    ClientInfo info;
    if (list.retrieve_id(&info, id)) {
      ++recognised;
      ASSERT_NE(nullptr, info.info());
      ASSERT_EQ(0, std::memcmp(info.version(), info.upper_version(), 4));
    } else {
      ASSERT_EQ(ClientInfo::TYPE_UNKNOWN, info.type());
      ASSERT_EQ(list.front().info(), info.info());
      ASSERT_EQ("0.0.0.0", dotted(info.upper_version()));
    }
  }

  // Without this check the test would also pass if no id were ever recognised and the success
  // branch never ran.
  EXPECT_GT(recognised, 0u);
}

}  // namespace
