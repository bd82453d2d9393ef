/*
 * Runs a DHT node with no downloads beside it. The parsed options reach run_dht(), which brings up
 * the library session, sets the bind address and only then starts the node, so that its socket
 * opens on that address. A loop then alternates library work with status reports until a stop
 * signal, after which the node is closed before the session.
 */
#include "cmd_dht.h"

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>

#include <CLI/CLI.hpp>

#include "console.h"
#include "dht_options.h"
#include "session.h"
#include "state_directory.h"
#include "transfer.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/library.h"

namespace vandrel_cli {
namespace {

// Bounds one pass of the loop to a second, the longest that a report has to wait on an idle
// library.
constexpr int64_t max_loop_wait = 1000000;  // microseconds

struct DhtCommandOptions {
  uint16_t port = 6881;
  std::string bind;
  DhtOptions dht;
  Verbosity verbosity = Verbosity::normal;
};

// The DHT binds where the library's sockets bind.
void
apply_bind(const std::string& bind) {
  if (bind.empty())
    return;
  // Zeroed first, so the port stays 0; the node's own port goes to start() instead.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1)
    throw_usage("'" + bind + "' is not an IPv4 address");
  vandrel::connection_manager()->set_bind_address(reinterpret_cast<const sockaddr*>(&address));
}

int
run_dht(const DhtCommandOptions& options) {
  install_stop_handlers();
  Console console(options.verbosity);
  LibrarySession session;
  apply_bind(options.bind);

  DhtSession dht(options.dht, usable_state_directory(options.dht.state, &console), &console);
  dht.start(options.port);
  // Whether the port could be opened is read from the manager after start().
  if (!vandrel::dht_manager()->is_active())
    throw command_error(exit_failure, "could not open UDP port " + std::to_string(options.port));
  // The port is asked of the manager because the option may be 0, which leaves the choice open.
  console.note("DHT node on UDP port " + std::to_string(vandrel::dht_manager()->port()));

  while (!stop_requested()) {
    session.run_once(max_loop_wait);
    dht.report(std::chrono::steady_clock::now());
  }

  dht.close();
  session.close();
  return report_stop(false);
}

}  // namespace

Command
add_dht_command(CLI::App& app) {
  // Shared with the returned callback, because the parser writes into these fields after this
  // function has returned.
  auto options = std::make_shared<DhtCommandOptions>();
  CLI::App* sub = app.add_subcommand("dht", "Run a DHT node without torrents");

  sub->add_option("--port", options->port, "UDP port of the node (default 6881); 0 for any free port")
    ->check(CLI::Range(0, 65535))
    ->type_name("PORT");
  sub->add_option("--bind", options->bind, "Local IPv4 address of the node")->type_name("ADDRESS");
  add_dht_options(sub, &options->dht, false);
  add_verbosity_options(sub, &options->verbosity);

  return Command{sub, [options] { return run_dht(*options); }};
}

}  // namespace vandrel_cli
