#ifndef VANDREL_TOOLS_CMD_SEED_H
#define VANDREL_TOOLS_CMD_SEED_H

#include "command.h"

namespace vandrel_cli {

// Registers "seed FILE.torrent DIR [--peer HOST:PORT]... [--port
// FIRST-LAST] [--bind ADDRESS] [--max-up RATE] [--max-down RATE]
// [--max-uploads N] [--initial]" (limit_options.h; --initial asks the
// library for initial seeding and notes when it seeds as usual instead).
// The command checks the torrent's data in
// DIR, laid out as "check" expects it, refuses with exit_failure when a
// piece is incomplete, and otherwise listens (printing the port),
// announces to the trackers and serves peers until a SIGINT or SIGTERM,
// which stops it with its stopped announce and returns 130 or 143 as a
// shell would.
Command add_seed_command(CLI::App& app);

}  // namespace vandrel_cli

#endif
