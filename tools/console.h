#ifndef VANDREL_TOOLS_CONSOLE_H
#define VANDREL_TOOLS_CONSOLE_H

// What the commands that exchange data with peers print on standard error
// while they run: notes (the listening port, a tracker that fails, a given
// peer that cannot be reached), details for --verbose (every announce,
// peer and connection event) and the status lines of the transfers, which
// a terminal redraws in place below the notes.

#include <chrono>
#include <string>

#include "transfer.h"

namespace CLI {
class App;
}

namespace vandrel_cli {

enum class Verbosity { quiet, normal, verbose };

// Adds --quiet (errors only) and --verbose, which exclude each other.
void add_verbosity_options(CLI::App* command, Verbosity* verbosity);

class Console {
public:
  explicit Console(Verbosity verbosity);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  Verbosity verbosity() const { return m_verbosity; }

  // Prints line on a line of its own, above the status lines, unless quiet;
  // control characters in it shown escaped and its length capped, as
  // terminal_text() does with terminal_line_limit.
  void note(const std::string& line);
  // Prints line as note() does, and only when verbose.
  void detail(const std::string& line);

  // The status lines of the transfers, unless quiet: redrawn in place
  // about every second on a terminal, printed as plain lines every 5
  // seconds otherwise, and at once on show(..., true) unless they are what
  // was printed last. Each transfer samples its rates as they are drawn.
  void show(const TransferList& transfers, bool now = false);

private:
  // Moves back over the status lines drawn on the terminal and clears them.
  void erase_status();

  Verbosity m_verbosity;
  bool m_terminal;
  size_t m_drawn = 0;   // status lines on the terminal, to move back over
  std::string m_lines;  // the status lines printed last
  std::chrono::steady_clock::time_point m_last;
};

}  // namespace vandrel_cli

#endif
