#ifndef VANDREL_TOOLS_TERMINAL_TEXT_H
#define VANDREL_TOOLS_TERMINAL_TEXT_H

// Text from outside (a tracker, a peer, a torrent file, the DHT, or an
// error that quotes one of them) made safe to print on a terminal.

#include <cstddef>
#include <string>

namespace vandrel_cli {

// The most bytes of one outside string that a printed line holds.
constexpr size_t terminal_text_limit = 400;
// The most bytes of a whole note or error line, which may quote several
// outside strings.
constexpr size_t terminal_line_limit = 4096;

// text as a terminal shows it without acting on it, on one line:
// - valid UTF-8 that prints stays as it is (backslashes included);
// - \a \b \t \n \v \f \r and ESC become "\a" ... "\r" and "\e", the other
//   C0 controls and DEL "\xNN";
// - C1 controls (U+0080 to U+009F), the line and paragraph separators and
//   the bidirectional marks, embeddings, overrides and isolates become
//   "\uNNNN";
// - every byte that is not part of valid UTF-8 (overlong forms and
//   surrogates included) becomes "\xNN".
// When that would be longer than limit bytes, it ends after the last
// character that fits, followed by "... (N bytes cut)" with N the bytes
// of text left out ("1 byte"). The result is its own terminal_text() for
// any limit it fits.
std::string terminal_text(const std::string& text, size_t limit = terminal_text_limit);

}  // namespace vandrel_cli

#endif
