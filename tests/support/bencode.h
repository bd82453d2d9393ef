#ifndef VANDREL_TESTS_SUPPORT_BENCODE_H
#define VANDREL_TESTS_SUPPORT_BENCODE_H

#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "vandrel/object.h"
#include "vandrel/object_stream.h"

// Trees written as bencode, for compact test cases: parse() expects the
// text to be valid.
inline vandrel::Object
parse(const std::string& text) {
  std::istringstream input(text);
  vandrel::Object object;
  input >> object;
  EXPECT_FALSE(input.fail()) << text;
  return object;
}

inline std::string
encode(const vandrel::Object& object) {
  std::ostringstream output;
  output << object;
  return output.str();
}

// s as a bencoded string.
inline std::string
bstr(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

#endif
