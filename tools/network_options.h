#ifndef VANDREL_TOOLS_NETWORK_OPTIONS_H
#define VANDREL_TOOLS_NETWORK_OPTIONS_H

// The options of the commands that talk to peers: the range of ports to
// listen on and the local address to bind to.

#include <cstdint>
#include <string>
#include <utility>

namespace CLI {
class App;
}

namespace vandrel_cli {

struct NetworkOptions {
  uint16_t port_first = 6881;
  uint16_t port_last = 6999;
  std::string bind;  // dotted quad; empty for any address
};

// "FIRST-LAST" or a single "PORT", ports 1 to 65535 with FIRST <= LAST.
// Throws command_error (exit_usage) otherwise.
std::pair<uint16_t, uint16_t> parse_port_range(const std::string& text);

// Adds --port FIRST-LAST and --bind ADDRESS to the command; both are
// checked while the arguments are parsed.
void add_network_options(CLI::App* command, NetworkOptions* options);

// Binds the library's sockets to the address, opens the listening port and
// returns "listening on ADDRESS:PORT" ("listening on port PORT" for any
// address) for the user. Requires an initialized library. Throws
// command_error (exit_usage) when the address is not one of this
// machine's, and (exit_failure) when no port of the range is free.
std::string apply_network_options(const NetworkOptions& options);

}  // namespace vandrel_cli

#endif
