/*
 * Turns the command line into one command's run and its outcome into an exit code. run_commands()
 * first rejects an unknown command name, then parses, then calls the chosen command through
 * run_guarded(), where exceptions become one-line messages. Commands can therefore throw from any
 * depth instead of passing codes back.
 */
#include "command.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <CLI/CLI.hpp>

#include "terminal_text.h"
#include "vandrel/exceptions.h"

namespace vandrel_cli {

void
throw_usage(const std::string& message) {
  throw command_error(exit_usage, message);
}

std::string
errno_message(const std::string& path) {
  // errno must still hold the failed call's value, so call this before anything else that may
  // change it.
  return path + ": " + std::strerror(errno);
}

void
print_error(const std::string& message) {
  std::string line = message;
  for (char& c : line)
    if (c == '\n' || c == '\r')
      c = ' ';
  // A message ending in a line break now ends in a space: "a\nb\n" has become "a b " and is
  // printed as "a b".
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  std::cerr << "vandrel: " << terminal_text(line, terminal_line_limit) << std::endl;
}

namespace {

int
run_guarded(const std::function<int()>& run) {
  // The order of the handlers matters: command_error is also a std::exception, and in the last
  // handler it would lose its own exit code.
  try {
    return run();
  } catch (const command_error& e) {
    print_error(e.what());
    return e.exit_code();
  } catch (const vandrel::input_error& e) {
    print_error(e.what());
    return exit_usage;
  } catch (const std::exception& e) {
    print_error(e.what());
    return exit_failure;
  }
}

// "unknown command 'NAME'; ..." when the first argument is neither an
// option nor one of the commands, else empty.
std::string
unknown_command(const std::vector<Command>& commands, int argc, char** argv) {
  // An empty first argument is no option, so it is reported as unknown command ''.
  if (argc < 2 || argv[1][0] == '-')
    return std::string();
  std::string names;
  for (const Command& command : commands) {
    if (command.app->get_name() == argv[1])
      return std::string();
    names += (names.empty() ? "" : ", ") + command.app->get_name();
  }
  return "unknown command '" + std::string(argv[1]) + "'; the commands are " + names + " (see --help)";
}

}  // namespace

void
add_data_directory_options(CLI::App* command, DataDirectory* directory, const std::string& description) {
  command->add_option("DIR", directory->positional, description)->type_name("DIR");
  command->add_option("-o,--output", directory->output, description)->type_name("DIR");
}

std::string
given_directory(const DataDirectory& directory) {
  if (directory.positional.empty() && directory.output.empty())
    throw_usage("no directory given: name the directory that holds the data, as DIR or -o DIR");
  // The names are compared as text, so "data" and "data/" count as two directories. The same text
  // given twice is accepted.
  if (!directory.positional.empty() && !directory.output.empty() && directory.positional != directory.output)
    throw_usage("two directories given: " + directory.positional + " and -o " + directory.output);
  return directory.positional.empty() ? directory.output : directory.positional;
}

int
run_commands(CLI::App& app, const std::vector<Command>& commands, int argc, char** argv) {
  // Checked before parsing so that the message can list the commands.
  const std::string unknown = unknown_command(commands, argc, argv);
  if (!unknown.empty()) {
    print_error(unknown);
    return exit_usage;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are "errors" that end parsing successfully.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(e);
    print_error(e.what());
    return exit_usage;
  }

  for (const Command& command : commands)
    if (command.app->parsed())
      return run_guarded(command.run);

  print_error("no command given; see --help");
  return exit_usage;
}

}  // namespace vandrel_cli
