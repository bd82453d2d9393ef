#ifndef VANDREL_TESTS_SUPPORT_DHT_IDS_H
#define VANDREL_TESTS_SUPPORT_DHT_IDS_H

#include <vector>

#include "vandrel/hash_string.h"

// A DHT id from its leading bytes, the rest filled with fill.
inline vandrel::HashString
id_of(const std::vector<unsigned char>& prefix, unsigned char fill = 0) {
  vandrel::HashString id;
  for (size_t i = 0; i != vandrel::HashString::size_data; ++i)
    id.data()[i] = char(i < prefix.size() ? prefix[i] : fill);
  return id;
}

#endif
