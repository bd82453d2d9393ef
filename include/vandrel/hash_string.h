#ifndef VANDREL_HASH_STRING_H
#define VANDREL_HASH_STRING_H

#include <cstring>
#include <string>

#include "vandrel/export.h"

namespace vandrel {

// Twenty bytes: a SHA-1 digest, an info hash, a peer id or a DHT node id.
// Compared byte-wise, as unsigned bytes.
class VANDREL_EXPORT HashString {
public:
  static constexpr size_t size_data = 20;

  HashString() : m_data() {}

  // The first 20 bytes of data.
  static HashString from_c_str(const char* data) {
    HashString h;
    std::memcpy(h.m_data, data, size_data);
    return h;
  }

  // Throws nothing; a string of another length gives the zero hash.
  static HashString from_string(const std::string& s) {
    return s.size() == size_data ? from_c_str(s.data()) : HashString();
  }

  static constexpr size_t size() { return size_data; }
  const char* data() const { return m_data; }
  char* data() { return m_data; }
  const char* begin() const { return m_data; }
  const char* end() const { return m_data + size_data; }

  std::string str() const { return std::string(m_data, size_data); }

  bool operator==(const HashString& h) const { return std::memcmp(m_data, h.m_data, size_data) == 0; }
  bool operator!=(const HashString& h) const { return !(*this == h); }
  bool operator<(const HashString& h) const { return std::memcmp(m_data, h.m_data, size_data) < 0; }

private:
  char m_data[size_data];
};

// Lower-case hexadecimal text of the 20 bytes.
inline std::string
hash_string_to_hex(const HashString& h) {
  static const char digits[] = "0123456789abcdef";
  std::string text;

  for (unsigned char c : h) {
    text += digits[c >> 4];
    text += digits[c & 0xf];
  }

  return text;
}

}  // namespace vandrel

#endif
