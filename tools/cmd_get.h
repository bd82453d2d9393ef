#ifndef VANDREL_TOOLS_CMD_GET_H
#define VANDREL_TOOLS_CMD_GET_H

#include "command.h"

namespace vandrel_cli {

// Registers "get TORRENT... [-o DIR] [--peer HOST:PORT]... [--port
// FIRST-LAST] [--bind ADDRESS] [--seed-time SECONDS] [--save-torrent PATH]
// [--max-up RATE] [--max-down RATE] [--max-uploads N]" (limit_options.h),
// each TORRENT a torrent file, its http:// or https:// URL or a magnet
// link. The command downloads every torrent at once into DIR (default
// "."): DIR/NAME for a single file, DIR/NAME/... for a directory of files.
// It prints the port it listens on, fetches the metadata of the magnet
// links that the state directory keeps no torrent file of (magnet.h),
// dialling the links' peers, keeps it there and writes it to
// --save-torrent, checks what is on disk, starts each download with its
// trackers, connects to the given peers (each one not connected is
// dialled again, 1 s later, then 2, 4, ... up to 60 s, while its download
// is incomplete), shows the progress
// of each on standard error, announces the completion of what finished,
// seeds for the given seconds, then stops every download with its stopped
// announce. Returns exit_ok when every download completed, exit_failure
// when one could not; a SIGINT or SIGTERM stops early, saying how to
// resume when a download is incomplete, and returns 130 or 143.
Command add_get_command(CLI::App& app);

}  // namespace vandrel_cli

#endif
