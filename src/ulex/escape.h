#ifndef ULEX_ESCAPE_H
#define ULEX_ESCAPE_H

#include <string>

namespace ulex {

// Percent-encoding for the values of a URL query string, and for showing
// binary ids, such as peer ids, in logs. ASCII letters, digits and '-' are
// copied; every other byte, '.', '_', '~', ' ' and the bytes 0x80 to 0xFF
// included, becomes '%' and two upper-case hexadecimal digits. The test is
// on byte values, so no locale can change it.

inline bool
escape_html_is_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Writes the encoding of [first, last) at dest and returns the end of what
// it wrote; dest must have room for 3 × (last − first) characters.
inline char*
copy_escape_html(const char* first, const char* last, char* dest) {
  static const char digits[] = "0123456789ABCDEF";

  for (; first != last; ++first) {
    const unsigned char c = static_cast<unsigned char>(*first);

    if (escape_html_is_plain(c)) {
      *dest++ = static_cast<char>(c);
    } else {
      *dest++ = '%';
      *dest++ = digits[c >> 4];
      *dest++ = digits[c & 0xf];
    }
  }

  return dest;
}

// Appends the encoding of [first, last) to dest and returns dest.
inline std::string&
copy_escape_html(const char* first, const char* last, std::string& dest) {
  const std::string::size_type start = dest.size();

  dest.resize(start + 3 * static_cast<std::string::size_type>(last - first));
  char* end = copy_escape_html(first, last, &dest[0] + start);
  dest.resize(static_cast<std::string::size_type>(end - dest.data()));
  return dest;
}

// The encoding of src.
inline std::string
copy_escape_html(const std::string& src) {
  std::string dest;
  return copy_escape_html(src.data(), src.data() + src.size(), dest);
}

}  // namespace ulex

#endif
