#ifndef VANDREL_ULEX_BIG_ENDIAN_H
#define VANDREL_ULEX_BIG_ENDIAN_H

// Big-endian (network order) integers in byte buffers, for the codecs of
// the wire formats. The readers take the bytes at p, which must be there;
// the writers put them at p and return the position after them.

#include <cstdint>

namespace ulex {

inline uint16_t
get_be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t
get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t
get_be64(const uint8_t* p) {
  return uint64_t(get_be32(p)) << 32 | get_be32(p + 4);
}

inline uint8_t*
put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
  return p + 2;
}

inline uint8_t*
put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  return p + 4;
}

inline uint8_t*
put_be64(uint8_t* p, uint64_t v) {
  return put_be32(put_be32(p, uint32_t(v >> 32)), uint32_t(v));
}

}  // namespace ulex

#endif
