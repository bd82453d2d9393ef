/*
 * Changes a packed bit array and keeps m_set, its count of one bits, in step with every change
 * made here. The size is fixed first, then allocate() obtains the bytes, and set_all(),
 * unset_all() or update() gives bytes and count a defined state. Position 0 is the most
 * significant bit of byte 0. The spare bits after the last position must stay zero, because
 * counting works on whole bytes and would include them.
 */
#include "vandrel/bitfield.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// The number of one bits of each byte value.
constexpr uint8_t bit_count[256] = {
  0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 1, 2, 2, 3, 2,
  3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3,
  3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5,
  6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4,
  3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4,
  5, 5, 6, 5, 6, 6, 7, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6,
  6, 7, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7, 4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8,
};

// An empty range gives 0, which the range methods rely on when no whole byte lies between their
// two ends.
Bitfield::size_type
count_ones(const uint8_t* first, const uint8_t* last) {
  Bitfield::size_type count = 0;
  for (; first != last; ++first)
    count += bit_count[*first];
  return count;
}

// The bits from position b of a byte to its end, b in [0, 8).
uint8_t
mask_from(Bitfield::size_type b) {
  return static_cast<uint8_t>(0xFF >> b);
}

// The bits of a byte before position e, e in [1, 8].
uint8_t
mask_before(Bitfield::size_type e) {
  // The cast drops what is shifted above the byte: e = 3 gives 0x1FE0, stored as 0xE0.
  return static_cast<uint8_t>(0xFF << (8 - e));
}

}  // namespace

void
Bitfield::set_size_bits(size_type s) {
  // The buffer's length follows from the size, so the size may change only while there is no
  // buffer.
  if (m_data != nullptr)
    throw internal_error("Bitfield::set_size_bits(size_type s) m_data != NULL.");

  m_size = s;
}

void
Bitfield::set_size_set(size_type s) {
  if (s > m_size)
    throw internal_error("Bitfield::set_size_set(size_type s) s > m_size.");

  // The bits themselves are not looked at; the caller's count stands until an operation that
  // recounts or resets it.
  m_set = s;
}

void
Bitfield::allocate() {
  if (m_data != nullptr)
    return;

  // The new bytes are not initialized, and m_set is left as it was.
  m_data = new value_type[size_bytes()];
}

void
Bitfield::clear() {
  delete[] m_data;
  m_data = nullptr;
  m_size = 0;
  m_set = 0;
}

void
Bitfield::set_all() {
  m_set = m_size;
  std::memset(m_data, 0xFF, size_bytes());

  // With 12 bits the second byte keeps only its upper four, mask 0xF0.
  if (m_size % 8 != 0)
    m_data[size_bytes() - 1] &= mask_before(m_size % 8);
}

void
Bitfield::unset_all() {
  m_set = 0;
  std::memset(m_data, 0, size_bytes());
}

void
Bitfield::update() {
  // Masking has to come before the recount, or one bits left in the spare positions would be
  // counted.
  if (m_size % 8 != 0)
    m_data[size_bytes() - 1] &= mask_before(m_size % 8);

  m_set = count_ones(begin(), end());
}

void
Bitfield::copy(const Bitfield& other) {
  if (this == &other)
    return;

  // The copy is complete before the old buffer is released, so a failed allocation leaves this
  // object unchanged.
  value_type* data = nullptr;
  if (other.m_data != nullptr) {
    data = new value_type[other.size_bytes()];
    std::copy(other.begin(), other.end(), data);
  }

  delete[] m_data;
  m_data = data;
  m_size = other.m_size;
  m_set = other.m_set;
}

void
Bitfield::swap(Bitfield& other) {
  std::swap(m_size, other.m_size);
  std::swap(m_set, other.m_set);
  std::swap(m_data, other.m_data);
}

// Both ranges treat the partial bytes at either end through a mask and the
// whole bytes between them in one pass: count the bits about to change, then
// fill.
void
Bitfield::set_range(size_type first, size_type last) {
  if (first >= last)
    return;

  // The range must lie within the size and the buffer must exist. For [3, 21) the bytes are 0 and
  // 2, head is 0x1F and tail 0xF8, with byte 1 whole between them: 5 + 8 + 5 = 18 bits.
  size_type first_byte = first / 8;
  size_type last_byte = (last - 1) / 8;  // the byte holding the last bit
  uint8_t head = mask_from(first % 8);
  uint8_t tail = mask_before((last - 1) % 8 + 1);

  // Both ends in one byte need the overlap of the masks: [2, 5) gives 0x3F & 0xF8 = 0x38.
  if (first_byte == last_byte) {
    uint8_t mask = head & tail;
    // Only bits that are still zero add to the count, so setting a range twice counts it once.
    m_set += bit_count[static_cast<uint8_t>(~m_data[first_byte] & mask)];
    m_data[first_byte] |= mask;
    return;
  }

  m_set += bit_count[static_cast<uint8_t>(~m_data[first_byte] & head)];
  m_data[first_byte] |= head;

  value_type* middle = m_data + first_byte + 1;
  size_type length = last_byte - first_byte - 1;
  m_set += length * 8 - count_ones(middle, middle + length);
  std::memset(middle, 0xFF, length);

  m_set += bit_count[static_cast<uint8_t>(~m_data[last_byte] & tail)];
  m_data[last_byte] |= tail;
}

void
Bitfield::unset_range(size_type first, size_type last) {
  if (first >= last)
    return;

  size_type first_byte = first / 8;
  size_type last_byte = (last - 1) / 8;
  uint8_t head = mask_from(first % 8);
  uint8_t tail = mask_before((last - 1) % 8 + 1);

  if (first_byte == last_byte) {
    uint8_t mask = head & tail;
    // The mirror of set_range(): here the bits that are still one are subtracted, again before
    // they are changed.
    m_set -= bit_count[m_data[first_byte] & mask];
    m_data[first_byte] &= static_cast<uint8_t>(~mask);
    return;
  }

  m_set -= bit_count[m_data[first_byte] & head];
  m_data[first_byte] &= static_cast<uint8_t>(~head);

  value_type* middle = m_data + first_byte + 1;
  size_type length = last_byte - first_byte - 1;
  m_set -= count_ones(middle, middle + length);
  std::memset(middle, 0, length);

  m_set -= bit_count[m_data[last_byte] & tail];
  m_data[last_byte] &= static_cast<uint8_t>(~tail);
}

}  // namespace vandrel
