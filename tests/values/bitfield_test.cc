/*
 * Checks a bit array that packs its bits into bytes and keeps a running count of those set. The
 * size is given first, then allocate() provides storage, and then set_all(), unset_all() or bytes
 * written directly and followed by update() fill it. After that the count must equal the number of
 * set bits, and the unused low bits of the last byte, the tail, must be zero. The last test holds
 * both rules against a simple model over long random runs.
 */
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "support/error_text.h"
#include "vandrel/bitfield.h"
#include "vandrel/exceptions.h"

using namespace vandrel;

namespace {

typedef std::vector<uint8_t> Bytes;

// Takes whole bytes, tail included, so stray bits beyond the last valid one show up in
// comparisons.
Bytes
bytes_of(const Bitfield& bitfield) {
  return Bytes(bitfield.begin(), bitfield.end());
}

// A bitfield of size bits with the given bytes written directly, as a
// received bitfield message is, and then counted.
void
load(Bitfield& bitfield, Bitfield::size_type size, const Bytes& bytes) {
  // The order matters: set_size_bits() throws once storage exists, and update() comes last because
  // direct writes bypass the count. The caller must pass no more than size_bytes() bytes, or the
  // copy runs past the storage.
  bitfield.set_size_bits(size);
  bitfield.allocate();
  std::copy(bytes.begin(), bytes.end(), bitfield.begin());
  bitfield.update();
}

}  // namespace

TEST(BitfieldLayout, SetAllFillsWholeBytesAndClearsTheTail) {
  struct Case {
    Bitfield::size_type size;
    Bytes expected;
  } cases[] = {
    {0, {}},           {1, {0x80}},        {7, {0xFE}},        {8, {0xFF}},
    {9, {0xFF, 0x80}}, {10, {0xFF, 0xC0}}, {16, {0xFF, 0xFF}}, {17, {0xFF, 0xFF, 0x80}},
  };
  for (const Case& c : cases) {
    Bitfield bitfield;
    bitfield.set_size_bits(c.size);
    // empty() tells whether there is storage, not whether the size is zero: after allocate() it is
    // false even for size 0.
    EXPECT_TRUE(bitfield.empty());
    bitfield.allocate();
    EXPECT_FALSE(bitfield.empty()) << c.size;

    EXPECT_EQ(bitfield.size_bytes(), c.expected.size()) << c.size;
    bitfield.set_all();
    EXPECT_EQ(bytes_of(bitfield), c.expected) << c.size;
    EXPECT_EQ(bitfield.size_set(), c.size);
    EXPECT_EQ(bitfield.size_unset(), 0u);
    EXPECT_TRUE(bitfield.is_all_set() && bitfield.is_tail_cleared()) << c.size;
    // A bitfield of size 0 counts as all set and all unset at once, since it has no bit to
    // contradict either.
    EXPECT_EQ(bitfield.is_all_unset(), c.size == 0) << c.size;

    bitfield.unset_all();
    EXPECT_EQ(bytes_of(bitfield), Bytes(c.expected.size(), 0)) << c.size;
    EXPECT_EQ(bitfield.size_unset(), c.size);
    EXPECT_TRUE(bitfield.is_all_unset());
    EXPECT_EQ(bitfield.is_all_set(), c.size == 0) << c.size;
  }

  // Sizes near 2^32 must not wrap the byte count.
  Bitfield huge;
  // Rounding up by adding 7 in 32 bits would wrap to 6 and give 0 bytes. Nothing is allocated, so
  // the test needs no memory for this size.
  huge.set_size_bits(0xFFFFFFFFu);
  EXPECT_EQ(huge.size_bytes(), 0x20000000u);
}

TEST(BitfieldLayout, BitsAreMostSignificantFirst) {
  Bitfield bitfield;
  bitfield.set_size_bits(10);
  bitfield.allocate();
  bitfield.unset_all();

  bitfield.set(0);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x80, 0x00}));
  // Bit i lies in byte i / 8 under the mask 0x80 >> (i % 8), so bit 9 is 0x40 in the second byte.
  bitfield.set(9);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x80, 0x40}));
  bitfield.set(7);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x81, 0x40}));
  EXPECT_EQ(bitfield.size_set(), 3u);

  for (Bitfield::size_type i = 0; i < 10; ++i)
    EXPECT_EQ(bitfield.get(i), i == 0 || i == 7 || i == 9) << i;

  bitfield.unset(0);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x01, 0x40}));
  EXPECT_EQ(bitfield.size_set(), 2u);
  EXPECT_FALSE(bitfield.get(0));
}

TEST(BitfieldUpdate, ClearsTheTailAndRecounts) {
  struct Case {
    Bitfield::size_type size;
    Bytes written;
    Bytes expected;
    // Bits set after the tail is cleared. With 13 bits, 0xFF keeps its top five as 0xF8, and the
    // four bits of 0xA5 bring the count to 9.
    Bitfield::size_type count;
  } cases[] = {
    {10, {0xFF, 0xFF}, {0xFF, 0xC0}, 10}, {10, {0x00, 0x3F}, {0x00, 0x00}, 0}, {1, {0x7F}, {0x00}, 0},
    {16, {0x0F, 0x81}, {0x0F, 0x81}, 6},  {13, {0xA5, 0xFF}, {0xA5, 0xF8}, 9}, {0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    Bitfield bitfield;
    bitfield.set_size_bits(c.size);
    bitfield.allocate();
    std::copy(c.written.begin(), c.written.end(), bitfield.begin());
    // Direct writes leave the tail as written, so it is clear at this point only in the rows that
    // update() will not alter.
    EXPECT_EQ(bitfield.is_tail_cleared(), c.written == c.expected) << c.size;

    bitfield.update();
    EXPECT_EQ(bytes_of(bitfield), c.expected) << c.size;
    EXPECT_EQ(bitfield.size_set(), c.count) << c.size;
    EXPECT_TRUE(bitfield.is_tail_cleared()) << c.size;
  }
}

TEST(BitfieldRange, CountsOnlyBitsThatChange) {
  Bitfield bitfield;
  bitfield.set_size_bits(10);
  bitfield.allocate();
  bitfield.unset_all();

  bitfield.set(3);
  // The end is exclusive, and bit 3 is set already. Only bits 2 and 4 are new, so the count goes
  // from 1 to 3.
  bitfield.set_range(2, 5);
  EXPECT_EQ(bitfield.size_set(), 3u);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x38, 0x00}));

  // Overlapping the set bits and crossing into the last byte.
  bitfield.set_range(4, 10);
  // Of bits 4 to 9 only bit 4 was set before, so five are added to the three.
  EXPECT_EQ(bitfield.size_set(), 8u);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x3F, 0xC0}));

  // Bit 1 is clear already, so only bit 2 lowers the count.
  bitfield.unset_range(1, 3);
  EXPECT_EQ(bitfield.size_set(), 7u);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x1F, 0xC0}));

  // Empty ranges change nothing, at a byte boundary or inside one.
  for (Bitfield::size_type at : {0u, 5u, 8u, 10u}) {
    // Position 10 is one past the last bit and is still allowed as both ends of an empty range.
    bitfield.set_range(at, at);
    bitfield.unset_range(at, at);
  }
  EXPECT_EQ(bitfield.size_set(), 7u);
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x1F, 0xC0}));

  bitfield.unset_range(0, 10);
  EXPECT_TRUE(bitfield.is_all_unset());
  EXPECT_EQ(bytes_of(bitfield), (Bytes{0x00, 0x00}));
}

TEST(BitfieldSize, SettersGuardStorageAndCount) {
  Bitfield bitfield;
  EXPECT_EQ(bitfield.size_bits(), 0u);
  EXPECT_EQ(bitfield.size_set(), 0u);
  EXPECT_TRUE(bitfield.empty());

  bitfield.set_size_bits(12);
  // The count may not exceed the size, and a refused value leaves the old count in place.
  EXPECT_EQ(error_text<internal_error>([&] { bitfield.set_size_set(13); }),
            "Bitfield::set_size_set(size_type s) s > m_size.");
  EXPECT_EQ(bitfield.size_set(), 0u);
  // A count equal to the size is allowed, and it can be set before there is storage.
  EXPECT_EQ(error_text<internal_error>([&] { bitfield.set_size_set(12); }), "(no error)");
  EXPECT_EQ(bitfield.size_set(), 12u);
  EXPECT_TRUE(bitfield.is_all_set());

  bitfield.allocate();
  uint8_t* storage = bitfield.begin();
  // A second allocate() keeps the existing storage, so pointers taken from begin() stay good.
  bitfield.allocate();
  EXPECT_EQ(bitfield.begin(), storage);

  EXPECT_EQ(error_text<internal_error>([&] { bitfield.set_size_bits(20); }),
            "Bitfield::set_size_bits(size_type s) m_data != NULL.");
  EXPECT_EQ(bitfield.size_bits(), 12u);

  // Gives up the storage and zeroes size and count, after which a new size is accepted again.
  bitfield.clear();
  EXPECT_TRUE(bitfield.empty());
  EXPECT_EQ(bitfield.size_bits(), 0u);
  EXPECT_EQ(bitfield.size_set(), 0u);
  EXPECT_EQ(error_text<internal_error>([&] { bitfield.set_size_bits(20); }), "(no error)");
  EXPECT_EQ(bitfield.size_bits(), 20u);
  EXPECT_EQ(bitfield.size_bytes(), 3u);
}

TEST(BitfieldCopy, DuplicatesBytesAndReplacesStorage) {
  Bitfield source;
  // At 12 bits the second byte is cut from 0x3F to 0x30, so the count is 4 + 2.
  load(source, 12, {0xA5, 0x3F});
  EXPECT_EQ(source.size_set(), 6u);

  // The receiver's own storage is given up, not leaked.
  Bitfield target;
  load(target, 30, {0xFF, 0xFF, 0xFF, 0xFF});
  target.copy(source);
  EXPECT_EQ(target.size_bits(), 12u);
  EXPECT_EQ(target.size_set(), 6u);
  EXPECT_EQ(bytes_of(target), (Bytes{0xA5, 0x30}));
  EXPECT_NE(target.begin(), source.begin());

  // Bit 1 is clear in 0xA5, so setting it in the source would show in the target if the two shared
  // storage.
  source.set(1);
  EXPECT_FALSE(target.get(1));
  EXPECT_EQ(target.size_set(), 6u);

  // Copying a bitfield onto itself must not free its bytes before they are read.
  target.copy(target);
  EXPECT_EQ(bytes_of(target), (Bytes{0xA5, 0x30}));

  // A sized bitfield without storage copies as one.
  Bitfield unallocated;
  unallocated.set_size_bits(40);
  // There are no bytes to recount, so the copy has to take over this count as it stands.
  unallocated.set_size_set(5);
  target.copy(unallocated);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.size_bits(), 40u);
  EXPECT_EQ(target.size_set(), 5u);
}

TEST(BitfieldCopy, SwapExchangesEverything) {
  Bitfield first, second;
  load(first, 10, {0xFF, 0xC0});
  second.set_size_bits(3);
  // swap() must hand over the storage itself rather than copy bytes, so this pointer belongs to
  // the second bitfield afterwards.
  const uint8_t* storage = first.begin();

  first.swap(second);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.size_bits(), 3u);
  EXPECT_EQ(first.size_set(), 0u);
  EXPECT_EQ(second.begin(), storage);
  EXPECT_EQ(second.size_bits(), 10u);
  EXPECT_EQ(second.size_set(), 10u);
  EXPECT_EQ(bytes_of(second), (Bytes{0xFF, 0xC0}));
}

// Random mixes of single-bit and range changes against a std::vector<bool>
// model: after each step the bits match, the maintained count equals a
// recount, and the tail stays cleared. Ranges are biased to start and end
// anywhere within a byte so that the head, middle and tail paths all run,
// including ranges inside one byte.
TEST(BitfieldModel, MaintainedCountMatchesRecount) {
  const Bitfield::size_type sizes[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4099};

  for (Bitfield::size_type size : sizes) {
    // Seeding with the size gives the same steps on each run, so the size and step in a failure
    // message are enough to reach it again.
    std::mt19937 random(size);
    std::vector<bool> model(size, false);
    Bitfield bitfield;
    bitfield.set_size_bits(size);
    bitfield.allocate();
    bitfield.unset_all();

    for (int step = 0; step < 400; ++step) {
      // The modulus is size + 1 because an exclusive end may equal size.
      Bitfield::size_type a = random() % (size + 1);
      Bitfield::size_type b = random() % (size + 1);
      // About half the ranges in the larger sizes become at most 11 bits long, capped at size. Two
      // free draws would seldom land in the same byte there.
      if (random() % 2 == 0 && size > 16)
        b = std::min<Bitfield::size_type>(size, a + random() % 12);
      Bitfield::size_type first = std::min(a, b), last = std::max(a, b);
      Bitfield::size_type index = random() % size;

      switch (random() % 5) {
      case 0:
        // set() and unset() require the opposite value; callers test first.
        if (!bitfield.get(index)) {
          bitfield.set(index);
          model[index] = true;
        }
        break;
      case 1:
        if (bitfield.get(index)) {
          bitfield.unset(index);
          model[index] = false;
        }
        break;
      // Ranges are set about twice as often as they are cleared, so many of them meet bits that
      // are set already and must not be counted again.
      case 2:
      case 3:
        bitfield.set_range(first, last);
        std::fill(model.begin() + first, model.begin() + last, true);
        break;
      case 4:
        bitfield.unset_range(first, last);
        std::fill(model.begin() + first, model.begin() + last, false);
        break;
      }

      Bitfield::size_type expected = 0;
      bool bits_match = true;
      for (Bitfield::size_type i = 0; i < size; ++i) {
        expected += model[i];
        bits_match = bits_match && bitfield.get(i) == model[i];
      }
      ASSERT_TRUE(bits_match) << "size " << size << " step " << step;
      // Stops at the first mismatch, since later steps would build on the wrong count.
      ASSERT_EQ(bitfield.size_set(), expected) << "size " << size << " step " << step;
      ASSERT_TRUE(bitfield.is_tail_cleared()) << "size " << size << " step " << step;

      // The recount works on a copy because update() on the bitfield itself would replace the
      // maintained count and hide an error that builds up over several steps.
      Bitfield recount;
      recount.copy(bitfield);
      recount.update();
      ASSERT_EQ(recount.size_set(), expected) << "size " << size << " step " << step;
    }
  }
}
