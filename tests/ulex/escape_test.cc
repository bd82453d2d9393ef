/*
 * Checks percent-escaping for each byte value and for short strings, then checks that the form
 * writing into a raw buffer and the form appending to a string produce the same text.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "ulex/escape.h"

TEST(Escape, EachByteIsPlainOrTwoUpperCaseHexDigits) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
    {"-", "-"},           {".", "%2E"},    {"\xff", "%FF"},
    {"a", "a"},           {"_", "%5F"},    {"~", "%7E"},
    {" ", "%20"},         {"\x80", "%80"}, {std::string(1, '\0'), "%00"},
    {"/", "%2F"},         {":", "%3A"},    {"@", "%40"},
    {"[", "%5B"},         {"`", "%60"},    {"{", "%7B"},
    {"AZaz09", "AZaz09"}, {"", ""},        {"a b&c=d", "a%20b%26c%3Dd"},
  };

  for (const auto& c : cases)
    EXPECT_EQ(ulex::copy_escape_html(c.in), c.out) << c.out;

  // All 256 bytes: letters, digits and '-' stay; the rest take three
  // characters.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-';
    // Room for '%', two digits and the terminating null that snprintf() writes.
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%%%02X", b);
    EXPECT_EQ(ulex::copy_escape_html(std::string(1, c)), plain ? std::string(1, c) : std::string(hex)) << b;
  }
}

TEST(Escape, BufferAndAppendingFormsAgree) {
  const std::string in = "\x2d\x2e\xff\x61 x";

  // An escaped byte grows to three characters, so six input bytes need at most 18. The returned
  // end pointer, not a terminator, bounds the result, which is 12 characters long here.
  char buffer[3 * 6];
  char* end = ulex::copy_escape_html(in.data(), in.data() + in.size(), buffer);
  EXPECT_EQ(std::string(buffer, end), "-%2E%FFa%20x");

  std::string appended = "info_hash=";
  EXPECT_EQ(&ulex::copy_escape_html(in.data(), in.data() + in.size(), appended), &appended);
  EXPECT_EQ(appended, "info_hash=-%2E%FFa%20x");

  // An empty range appends nothing and keeps the earlier text.
  ulex::copy_escape_html(in.data(), in.data(), appended);
  EXPECT_EQ(appended, "info_hash=-%2E%FFa%20x");
}
