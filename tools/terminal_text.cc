#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace vandrel_cli {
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

// C1 controls, the line and paragraph separators and the bidirectional
// marks, embeddings, overrides and isolates: characters past ASCII that a
// terminal or a reader would take for line breaks or a reordered line.
bool
is_unicode_control(uint32_t code) {
  return (code >= 0x80 && code < 0xa0) || code == 0x061c || code == 0x200e || code == 0x200f ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// The escape that shows a control character or a stray byte.
std::string
escape(const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned int>(value));
  return text;
}

// What a character shows as: itself when a terminal prints it, else the
// escape a terminal would not act on.
std::string
shown_character(const std::string& text, size_t pos, size_t length, uint32_t code) {
  static const char c0_letters[] = "abtnvfr";  // \a (7) to \r (13)
  if (code >= '\a' && code <= '\r')
    return std::string{'\\', c0_letters[code - '\a']};
  if (code == 0x1b)
    return "\\e";
  if (code < 0x20 || code == 0x7f)
    return escape("\\x%02x", code);
  if (is_unicode_control(code))
    return escape("\\u%04x", code);
  return text.substr(pos, length);
}

}  // namespace

std::string
terminal_text(const std::string& text, size_t limit) {
  std::string shown;
  for (size_t pos = 0; pos < text.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(text, pos, &code);
    const std::string character =
      length == 0 ? escape("\\x%02x", static_cast<unsigned char>(text[pos])) : shown_character(text, pos, length, code);
    if (shown.size() + character.size() > limit) {
      const size_t cut = text.size() - pos;
      return shown + "... (" + std::to_string(cut) + (cut == 1 ? " byte cut)" : " bytes cut)");
    }
    shown += character;
    pos += length == 0 ? 1 : length;
  }
  return shown;
}

}  // namespace vandrel_cli
