#ifndef VANDREL_TOOLS_CMD_INFO_H
#define VANDREL_TOOLS_CMD_INFO_H

#include "command.h"

namespace vandrel_cli {

// Registers "info FILE.torrent [--json [--show-secrets]]" on app. The
// command adds the torrent to the library and prints what the library
// made of it: name, info hash, piece size and count, total size, private
// flag, the files with their sizes ('/'-joined paths below the torrent's
// directory, or the name of a single file) and the tracker groups. The
// query of a tracker URL, where private trackers keep passkeys, and user
// information before its host are masked as "?…" and "…@"; --show-secrets
// shows them in the JSON output. A file that is no valid torrent fails with
// the library's message and exit_usage.
Command add_info_command(CLI::App& app);

} // namespace vandrel_cli

#endif
