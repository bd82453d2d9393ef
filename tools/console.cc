/*
 * Prints notes and transfer status on standard error, keeping the status lines at the bottom of a
 * terminal. show() remembers the text and how many lines it drew; note() uses both to erase them,
 * print above and draw them again.
 */
#include "console.h"

#include <iostream>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "terminal_text.h"

namespace vandrel_cli {
namespace {

constexpr std::chrono::seconds terminal_interval(1);
constexpr std::chrono::seconds plain_interval(5);

}  // namespace

void
add_verbosity_options(CLI::App* command, Verbosity* verbosity) {
  CLI::Option* quiet = command->add_flag_callback(
    "-q,--quiet", [verbosity] { *verbosity = Verbosity::quiet; }, "Print nothing but errors");
  CLI::Option* verbose = command->add_flag_callback(
    "-v,--verbose", [verbosity] { *verbosity = Verbosity::verbose; },
    "Print each announce and its result and each peer connected, refused or dropped");
  quiet->excludes(verbose);
}

// Standard error is tested because all output goes there; redirected to a file, it gets plain
// lines without escape sequences.
Console::Console(Verbosity verbosity) : m_verbosity(verbosity), m_terminal(::isatty(STDERR_FILENO) == 1) {}

void
Console::note(const std::string& line) {
  if (m_verbosity == Verbosity::quiet)
    return;
  // Kept aside because erase_status() resets the count.
  const size_t drawn = m_drawn;
  erase_status();
  std::cerr << terminal_text(line, terminal_line_limit) << "\n";
  // The status lines move down below the note.
  if (drawn != 0)
    std::cerr << m_lines;
  m_drawn = drawn;
  std::cerr << std::flush;
}

void
Console::detail(const std::string& line) {
  if (m_verbosity == Verbosity::verbose)
    note(line);
}

void
Console::show(const TransferList& transfers, bool now) {
  if (m_verbosity == Verbosity::quiet)
    return;
  const auto time = std::chrono::steady_clock::now();
  // A zero time means nothing was shown yet, so the first call is never held back.
  if (!now && m_last.time_since_epoch().count() != 0 &&
      time - m_last < (m_terminal ? terminal_interval : plain_interval))
    return;
  m_last = time;

  std::string lines;
  for (const auto& transfer : transfers) {
    transfer->sample_rates(time);
    lines += (m_terminal ? "\r\033[K" : "") + transfer->status_line() + "\n";
  }
  // What is asked for at once need not be repeated.
  if (now && lines == m_lines)
    return;
  m_lines = lines;

  erase_status();
  // Zero off a terminal, which keeps erase_status() and the redraw in note() from doing anything
  // there.
  m_drawn = m_terminal ? transfers.size() : 0;
  std::cerr << lines << std::flush;
}

void
Console::erase_status() {
  // With three lines drawn, moves up three rows and clears to the end of the screen. Zero must be
  // skipped, since terminals take a count of 0 as 1.
  if (m_drawn != 0)
    std::cerr << "\033[" << m_drawn << "A\r\033[J";
  m_drawn = 0;
}

}  // namespace vandrel_cli
