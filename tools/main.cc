// vandrel: the command-line client. Each command lives in its own
// cmd_NAME.h/.cc pair and registers itself here.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd_check.h"
#include "cmd_dht.h"
#include "cmd_get.h"
#include "cmd_info.h"
#include "cmd_make.h"
#include "cmd_seed.h"
#include "command.h"
#include "vandrel/library.h"

// Builds the top-level parser, lets each add function register its subcommand on it, and passes
// the collected Command entries to run_commands(), whose result becomes the exit status. Exactly
// one subcommand is required per run; --version is handled by the parser itself.
int
main(int argc, char** argv) {
  CLI::App app("BitTorrent command-line client", "vandrel");
  app.set_version_flag("--version", std::string("vandrel ") + vandrel::version());
  app.require_subcommand(1);

  const std::vector<vandrel_cli::Command> commands{
    vandrel_cli::add_make_command(app), vandrel_cli::add_info_command(app), vandrel_cli::add_check_command(app),
    vandrel_cli::add_get_command(app),  vandrel_cli::add_seed_command(app), vandrel_cli::add_dht_command(app),
  };
  return vandrel_cli::run_commands(app, commands, argc, argv);
}
