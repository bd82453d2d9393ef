#ifndef VANDREL_TESTS_SUPPORT_BENCODE_SPAN_H
#define VANDREL_TESTS_SUPPORT_BENCODE_SPAN_H

// Finds values in bencoded bytes by walking the encoding alone, so that
// tests can compare the library's view of a file with its raw bytes.

#include <stdexcept>
#include <string>

// The end of the bencoded value starting at pos; throws on malformed input.
inline size_t
bencode_skip_value(const std::string& b, size_t pos) {
  if (pos >= b.size())
    throw std::runtime_error("bencode cut short");
  const char c = b[pos];
  if (c == 'i') {
    const size_t end = b.find('e', pos);
    if (end == std::string::npos)
      throw std::runtime_error("bencode integer cut short");
    return end + 1;
  }
  if (c == 'l' || c == 'd') {
    pos++;
    while (pos < b.size() && b[pos] != 'e')
      pos = bencode_skip_value(b, pos);
    if (pos >= b.size())
      throw std::runtime_error("bencode container cut short");
    return pos + 1;
  }
  const size_t colon = b.find(':', pos);
  if (colon == std::string::npos || colon == pos)
    throw std::runtime_error("bencode string malformed");
  const size_t end = colon + 1 + std::stoul(b.substr(pos, colon - pos));
  if (end > b.size())
    throw std::runtime_error("bencode string cut short");
  return end;
}

// The raw bytes of the top-level dictionary's "info" value, as they stand in
// the file.
inline std::string
bencode_raw_info(const std::string& torrent) {
  if (torrent.empty() || torrent[0] != 'd')
    throw std::runtime_error("not a dictionary");
  size_t pos = 1;
  while (pos < torrent.size() && torrent[pos] != 'e') {
    const size_t key_end = bencode_skip_value(torrent, pos);
    const size_t colon = torrent.find(':', pos);
    const std::string key = torrent.substr(colon + 1, key_end - colon - 1);
    const size_t value_end = bencode_skip_value(torrent, key_end);
    if (key == "info")
      return torrent.substr(key_end, value_end - key_end);
    pos = value_end;
  }
  throw std::runtime_error("no info");
}

#endif
