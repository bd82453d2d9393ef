#ifndef VANDREL_TOOLS_COMMAND_H
#define VANDREL_TOOLS_COMMAND_H

// What every subcommand of the command-line client shares: exit codes, the
// one-line error report and the dispatch from parsed arguments to the
// chosen command.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vandrel_cli {

constexpr int exit_ok = 0;
// The command ran and did not succeed: data that failed a check, a
// download that could not finish.
constexpr int exit_failure = 1;
// Bad arguments or unusable input: a missing or unreadable file, a
// malformed torrent, an output that cannot be written.
constexpr int exit_usage = 2;

// Ends a command: what() is the one-line message, exit_code() the status.
class command_error : public std::runtime_error {
public:
  command_error(int exit_code, const std::string& message) : std::runtime_error(message), m_exit_code(exit_code) {}

  int exit_code() const { return m_exit_code; }

private:
  int m_exit_code;
};

// A command_error with exit_usage.
[[noreturn]] void throw_usage(const std::string& message);

// "PATH: " followed by the text of errno's current value.
std::string errno_message(const std::string& path);

// The directory of a command that works on a torrent's data: given after
// the torrent as DIR, or as -o DIR like get's.
struct DataDirectory {
  std::string positional;
  std::string output;
};

// Adds the optional positional DIR and -o,--output DIR.
void add_data_directory_options(CLI::App* command, DataDirectory* directory, const std::string& description);

// The directory given. Throws command_error (exit_usage) when none was, or
// when both forms name different ones.
std::string given_directory(const DataDirectory& directory);

// A subcommand registered on the application, and what runs it once parsing
// chose it; run returns the exit code and may throw.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

// Writes "vandrel: MESSAGE" as one line on standard error; line breaks in
// the message become spaces, its other control characters are shown
// escaped and its length capped, as terminal_text() does with
// terminal_line_limit.
void print_error(const std::string& message);

// Parses argv and runs the chosen command, returning the exit code. Help
// and version requests print on standard output and return exit_ok; an
// unknown command and any other parse error are reported as one line and
// return exit_usage. What
// the command throws is reported as one line too: a command_error with its
// code, the library's input_error (bad input such as a malformed torrent)
// with exit_usage, anything else with exit_failure.
int run_commands(CLI::App& app, const std::vector<Command>& commands, int argc, char** argv);

}  // namespace vandrel_cli

#endif
