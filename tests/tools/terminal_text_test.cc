// Outside text as the client prints it: nothing a terminal would act on
// gets through, what prints stays, and a long text is cut to a bound at a
// character's end with a note of how much was left out.

#include <gtest/gtest.h>
#include <string>

#include "terminal_text.h"

using vandrel_cli::terminal_text;

namespace {

TEST(TerminalText, EscapesWhatATerminalWouldActOn) {
  const struct {
    const char* what;
    std::string text, shown;
  } cases[] = {
    {"plain", "Tracker is down.", "Tracker is down."},
    {"empty", "", ""},
    {"clear screen", "\x1b[2J\x1b[H", "\\e[2J\\e[H"},
    {"colour", "\x1b[31mred\x1b[0m", "\\e[31mred\\e[0m"},
    {"title set, ended by BEL", "\x1b]0;owned\x07", "\\e]0;owned\\a"},
    {"title set, ended by ST", "\x1b]2;owned\x1b\\", "\\e]2;owned\\e\\"},
    {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
    {"other C0 letters", "\b\v\f", "\\b\\v\\f"},
    {"NUL, other C0, DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
    {"C1 CSI and NEL in UTF-8", "\u009b2J\u0085", "\\u009b2J\\u0085"},
    {"bidirectional override, isolate and mark", "abc\u202edef\u2066\u200f", "abc\\u202edef\\u2066\\u200f"},
    {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
    {"multibyte UTF-8 kept", "\u00fc \u2026 \u65e5 \U0001f30d", "\u00fc \u2026 \u65e5 \U0001f30d"},
    {"no-break space kept", "a\u00a0b", "a\u00a0b"},
    {"raw C1 bytes are no UTF-8", "\x9b\x32J", "\\x9b2J"},
    {"stray continuation and bad lead", "\x80\xff\xfe", "\\x80\\xff\\xfe"},
    {"sequence cut short", "ab\xe2\x80", "ab\\xe2\\x80"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"backslash stays", "C:\\dir", "C:\\dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminal_text(c.text), c.shown);
    // What is shown is shown as it is.
    EXPECT_EQ(terminal_text(c.shown), c.shown);
  }
}

TEST(TerminalText, CutsALongTextAtACharactersEnd) {
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  const struct {
    const char* what;
    std::string text;
    size_t limit;
    std::string shown;
  } cases[] = {
    {"fits exactly", "abcd", 4, "abcd"},
    {"one byte over", "abcde", 4, "abcd... (1 byte cut)"},
    {"inside a multibyte character", "a" + euro + euro, 5, "a" + euro + "... (3 bytes cut)"},
    {"inside an escape", "ab\x1b[2J", 3, "ab... (4 bytes cut)"},
    {"inside a byte's escape", "a\xff\xff", 6, "a\\xff... (1 byte cut)"},
    {"nothing fits", euro, 2, "... (3 bytes cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminal_text(c.text, c.limit), c.shown);
  }

  // A megabyte of escapes is held to the default bound.
  std::string flood;
  for (int i = 0; i < 1 << 18; i++)
    flood += "\x1b[2J";
  const std::string shown = terminal_text(flood);
  EXPECT_LE(shown.size(), vandrel_cli::terminal_text_limit + 32);
  EXPECT_EQ(shown.substr(0, 10), "\\e[2J\\e[2J");
  EXPECT_NE(shown.find(" bytes cut)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

}  // namespace
