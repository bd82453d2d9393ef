#include "format.h"

#include <algorithm>
#include <cstdio>

namespace vandrel_cli {

std::string
format_size(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  // The smallest value that one decimal rounds up to 1024.0.
  constexpr double next_unit = 1023.95;

  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  double value = bytes / 1024.0;
  size_t unit = 0;
  while (value >= next_unit && unit + 1 < sizeof(units) / sizeof(units[0])) {
    value /= 1024;
    unit++;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

namespace {

// The code point of the UTF-8 sequence at text[pos] in *code, and the
// sequence's length; 0 when the bytes there are no valid UTF-8 (overlong
// forms and surrogates included).
size_t
utf8_sequence(const std::string& text, size_t pos, uint32_t* code) {
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};  // by length
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  const size_t length = lead < 0x80 ? 1 : lead < 0xc0 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf8 ? 4 : 0;
  if (length == 0 || text.size() - pos < length)
    return 0;

  *code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; i++) {
    const unsigned char next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xc0) != 0x80)
      return 0;
    *code = (*code << 6) | (next & 0x3f);
  }
  if (*code < smallest[length] || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff))
    return 0;
  return length;
}

// Characters a terminal would act on rather than show: C0 and C1 controls,
// DEL and the bidirectional embeddings, overrides and isolates.
bool
is_control(uint32_t code) {
  return code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string
terminal_text(const std::string& text) {
  const std::string replacement = "\ufffd";
  std::string safe;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t code;
    const size_t length = utf8_sequence(text, pos, &code);
    if (length == 0)
      safe += replacement;
    else if (code == '\t' || code == '\n' || code == '\r')
      safe += ' ';
    else if (is_control(code))
      safe += replacement;
    else
      safe.append(text, pos, length);
    pos += std::max<size_t>(length, 1);
  }
  return safe;
}

}  // namespace vandrel_cli
