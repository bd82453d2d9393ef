// RC4 against published keystreams, and the ways of reaching one position
// of a stream (discarding, split calls, copies) that must agree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/rc4.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

// Each test builds keyed streams, runs them through crypt and compares the bytes or their hex
// text. A stream carries its position from one call to the next, so the two sides of a comparison
// must stand at the same offset. That is why most tests key a fresh stream for each side instead
// of reusing one.
const uint8_t*
bytes_of(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string
hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // High nibble first and always two digits, so 0x0A gives "0A", as in the uppercase literals
  // compared against.
  for (uint8_t b : bytes)
    out += {digits[b >> 4], digits[b & 15]};
  return out;
}

Rc4
keyed(const std::string& key) {
  return Rc4(bytes_of(key), key.size());
}

// The first length bytes of the stream's keystream.
std::vector<uint8_t>
keystream(Rc4& stream, size_t length) {
  // RC4 XORs its keystream into the data, so crypting zeros yields the keystream itself. The
  // caller's stream advances by length, and a second call returns the bytes that follow.
  std::vector<uint8_t> bytes(length, 0);
  stream.crypt(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

TEST(Rc4, KnownCiphertexts) {
  struct Case {
    std::string key, plaintext, ciphertext;
  };
  const Case cases[] = {
    {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
    {"Wiki", "pedia", "1021BF0420"},
    {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };

  for (const Case& c : cases) {
    Rc4 stream = keyed(c.key);
    std::vector<uint8_t> out(c.plaintext.size());
    stream.crypt(bytes_of(c.plaintext), out.data(), out.size());
    EXPECT_EQ(hex(out), c.ciphertext) << c.key;

    // Decrypting is the same transform from the same start.
    Rc4 back = keyed(c.key);
    back.crypt(out.data(), out.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plaintext) << c.key;
  }
}

// The keystream of the 40-bit key 0102030405 at offsets 0 and 1024, past
// the point where the streams of the handshake start.
TEST(Rc4, KeystreamFarIntoTheStream) {
  const uint8_t key[] = {1, 2, 3, 4, 5};

  Rc4 stream(key, sizeof(key));
  EXPECT_EQ(hex(keystream(stream, 16)), "B2396305F03DC027CCC3524A0A1118A8");

  Rc4 skipped(key, sizeof(key));
  skipped.discard(1024);
  EXPECT_EQ(hex(keystream(skipped, 16)), "30ABBCC7C20B01609F23EE2D5F6BB7DF");
}

TEST(Rc4, DiscardingEqualsCryptingAndDroppingTheBytes) {
  // RC4's state index is a byte, so 255 and 256 fall on either side of its wrap, and 3000 wraps it
  // several times.
  for (size_t n : {0, 1, 255, 256, 1024, 3000}) {
    Rc4 whole = keyed("discard");
    // The 40 extra bytes are what remains after the first n are erased: for n = 3000, offsets 3000
    // to 3039.
    std::vector<uint8_t> expected = keystream(whole, n + 40);
    expected.erase(expected.begin(), expected.begin() + n);

    Rc4 skipped = keyed("discard");
    skipped.discard(n);
    EXPECT_EQ(keystream(skipped, 40), expected) << n;
  }
}

TEST(Rc4, SplitCallsEqualOneCall) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = uint8_t(i * 7);

  Rc4 once = keyed("split");
  std::vector<uint8_t> expected(data.size());
  once.crypt(data.data(), expected.data(), data.size());

  for (size_t split : {1, 17, 256, 999}) {
    Rc4 twice = keyed("split");
    std::vector<uint8_t> out = data;
    twice.crypt(out.data(), split);
    // The first part uses the in-place overload, this one the two-buffer overload with both
    // pointers equal, so both must carry on from the same position.
    twice.crypt(out.data() + split, out.data() + split, out.size() - split);
    EXPECT_EQ(out, expected) << split;
  }
}

TEST(Rc4, CopiesGoOnIndependentlyAndMovesLeaveTheSourceWiped) {
  Rc4 original = keyed("copy");
  original.discard(10);

  Rc4 copy = original;
  std::vector<uint8_t> from_original = keystream(original, 32);
  // Moves the original on to offset 74 while the copy stays at 10; shared state would make the
  // next comparison fail.
  keystream(original, 32);
  EXPECT_EQ(keystream(copy, 32), from_original);

  Rc4 assigned;
  assigned = copy;
  // Both streams go from offset 42 to 74, which keeps copy level with moved below.
  EXPECT_EQ(keystream(assigned, 32), keystream(copy, 32));

  Rc4 moved = std::move(assigned);
  EXPECT_TRUE(moved.is_keyed());
  EXPECT_FALSE(assigned.is_keyed());
  EXPECT_EQ(keystream(moved, 32), keystream(copy, 32));
}

TEST(Rc4, KeyLengthsAndUnkeyedUse) {
  // 256 bytes is the longest key accepted; 0 and 257 throw.
  std::string longest(256, 'k');
  EXPECT_TRUE(keyed("k").is_keyed());
  EXPECT_TRUE(keyed(longest).is_keyed());
  EXPECT_THROW(keyed(""), internal_error);
  EXPECT_THROW(keyed(longest + 'k'), internal_error);

  uint8_t byte = 0;
  Rc4 unkeyed;
  EXPECT_FALSE(unkeyed.is_keyed());
  EXPECT_THROW(unkeyed.crypt(&byte, 1), internal_error);
  EXPECT_THROW(unkeyed.discard(1), internal_error);

  Rc4 wiped = keyed("wipe");
  wiped.wipe();
  EXPECT_FALSE(wiped.is_keyed());
  EXPECT_THROW(wiped.crypt(&byte, 1), internal_error);
}
