#ifndef VANDREL_TOOLS_CMD_DHT_H
#define VANDREL_TOOLS_CMD_DHT_H

#include "command.h"

namespace vandrel_cli {

// Registers "dht [--port PORT] [--bind ADDRESS] [--dht-node HOST:PORT]...
// [--state DIR] [--verbose]": a DHT node without torrents, which answers
// other nodes and keeps their peers, for a network to bootstrap from. It
// runs until a SIGINT or SIGTERM, saves its nodes in the state directory
// and returns 130 or 143 as a shell would; with --verbose it shows its
// routing table's size as it changes.
Command add_dht_command(CLI::App& app);

}  // namespace vandrel_cli

#endif
