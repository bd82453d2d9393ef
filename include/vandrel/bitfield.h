#ifndef VANDREL_BITFIELD_H
#define VANDREL_BITFIELD_H

// A bit array with one bit per chunk, laid out as the BitTorrent bitfield
// message: bit i is in byte i / 8 under the mask 0x80 >> (i % 8), so bit 0 is
// the most significant bit of the first byte and the bytes can be sent and
// received as they stand.
//
// When the size is not a multiple of 8, the low bits of the last byte stand
// for no chunk (the tail). They are zero in every consistent state; set_all()
// and update() establish that.
//
// The count of one bits is kept current by the counting operations (set,
// unset, the ranges, set_all, unset_all, update), so the count queries are
// constant-time. Whoever writes bytes directly through begin() calls update()
// afterwards.
//
// The single-bit and range operations trust their callers: indices are not
// compared with the size, and every operation that reads or writes bits
// requires storage.

#include <cstdint>

#include "vandrel/export.h"

namespace vandrel {

class VANDREL_EXPORT Bitfield {
public:
  typedef uint32_t size_type;
  typedef uint8_t value_type;
  typedef value_type* iterator;
  typedef const value_type* const_iterator;

  // No bits, no count, no storage.
  Bitfield() = default;
  ~Bitfield() { delete[] m_data; }

  // Copying is only through copy(), so that duplicating a whole torrent's
  // bits is never implicit.
  Bitfield(const Bitfield&) = delete;
  Bitfield& operator=(const Bitfield&) = delete;

  // The number of bits (chunks).
  size_type size_bits() const { return m_size; }

  // The number of bytes of storage, (size_bits() + 7) / 8; computed so that
  // it does not overflow for sizes near 2^32.
  size_type size_bytes() const { return m_size / 8 + (m_size % 8 != 0 ? 1 : 0); }

  // The number of one bits, and of zero bits, among the first size_bits().
  size_type size_set() const { return m_set; }
  size_type size_unset() const { return m_size - m_set; }

  // True when there is no storage (a size may still be set).
  bool empty() const { return m_data == nullptr; }

  // By the count alone: a bitfield of 0 bits is both all set and all unset.
  bool is_all_set() const { return m_set == m_size; }
  bool is_all_unset() const { return m_set == 0; }

  // True when the size is a multiple of 8 or the tail bits of the last byte
  // are zero. Requires storage when the size is not a multiple of 8.
  bool is_tail_cleared() const {
    size_type rest = m_size % 8;
    return rest == 0 || (m_data[size_bytes() - 1] & (0xFF >> rest)) == 0;
  }

  // The storage, size_bytes() long; null while there is none.
  iterator begin() { return m_data; }
  const_iterator begin() const { return m_data; }
  iterator end() { return m_data + size_bytes(); }
  const_iterator end() const { return m_data + size_bytes(); }

  // Whether bit i is one. Requires storage and i < size_bits().
  bool get(size_type i) const { return (m_data[i / 8] & mask_at(i)) != 0; }

  // Sets bit i and counts it. Requires storage, i < size_bits(), and bit i
  // zero: callers test the bit first, since setting a one bit would count it
  // twice.
  void set(size_type i) {
    m_data[i / 8] |= mask_at(i);
    ++m_set;
  }

  // Clears bit i and uncounts it. Requires storage, i < size_bits(), and bit
  // i one.
  void unset(size_type i) {
    m_data[i / 8] &= static_cast<value_type>(~mask_at(i));
    --m_set;
  }

  // Sets the number of bits; the count is left as it is. Throws
  // internal_error while there is storage: clear() it first.
  void set_size_bits(size_type s);

  // Sets the count, for callers that know it from elsewhere. Throws
  // internal_error when s > size_bits().
  void set_size_set(size_type s);

  // Allocates size_bytes() of storage, uninitialised, unless there is storage
  // already. Follow it with set_all(), unset_all(), or a copy of bytes and
  // update(). Throws std::bad_alloc when memory runs out.
  void allocate();

  // Frees the storage and resets the size and the count to 0.
  void clear();

  // Every bit one, the tail cleared, the count equal to the size. Requires
  // storage.
  void set_all();

  // Every bit and the count zero. Requires storage.
  void unset_all();

  // Clears the tail, then recounts the one bits; for use after the bytes were
  // written directly. Requires storage.
  void update();

  // Takes other's size, count and, when it has storage, a copy of its bytes;
  // otherwise leaves this without storage. Storage this held before is
  // freed. Copying a bitfield into itself changes nothing. Throws
  // std::bad_alloc when memory runs out, leaving this unchanged.
  void copy(const Bitfield& other);

  // Exchanges the size, the count and the storage with other.
  void swap(Bitfield& other);

  // Sets every bit in [first, last), counting only the bits that were zero,
  // so partly set ranges are safe. first == last does nothing. Requires
  // storage and first <= last <= size_bits().
  void set_range(size_type first, size_type last);

  // Clears every bit in [first, last), uncounting only the bits that were
  // one. first == last does nothing. Requires storage and first <= last <=
  // size_bits().
  void unset_range(size_type first, size_type last);

private:
  static value_type mask_at(size_type i) { return static_cast<value_type>(0x80 >> (i % 8)); }

  size_type m_size = 0;          // bits
  size_type m_set = 0;           // one bits, at most m_size
  value_type* m_data = nullptr;  // size_bytes() bytes, owned; null until allocate()
};

}  // namespace vandrel

#endif
