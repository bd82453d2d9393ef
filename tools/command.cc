#include "command.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "vandrel/exceptions.h"

namespace vandrel_cli {

void
throw_usage(const std::string& message) {
  throw command_error(exit_usage, message);
}

std::string
errno_message(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

void
print_error(const std::string& message) {
  std::string line = message;
  for (char& c : line)
    if (c == '\n' || c == '\r')
      c = ' ';
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  std::cerr << "vandrel: " << line << std::endl;
}

namespace {

int
run_guarded(const std::function<int()>& run) {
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

} // namespace

int
run_commands(CLI::App& app, const std::vector<Command>& commands, int argc, char** argv) {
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

void
check_directory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw_usage(errno_message(path));
  if (!S_ISDIR(st.st_mode))
    throw_usage(path + ": Not a directory");
}

} // namespace vandrel_cli
