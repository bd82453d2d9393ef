#ifndef VANDREL_TOOLS_CMD_INFO_H
#define VANDREL_TOOLS_CMD_INFO_H

#include "command.h"

namespace vandrel_cli {

// Registers "info FILE.torrent [--json [--show-secrets]]" on app. The
// command adds the torrent to the library and prints what the library
// made of it: name, info hash, piece size and count, total size, private
// flag, the files with their sizes ('/'-joined paths below the torrent's
// directory, or the name of a single file), the tracker groups and a
// magnet link (info hash, name and every tracker in group order), and from
// the metainfo its comment, creator ("created by") and creation date, each
// only when the torrent has it (null in the JSON output when not). The text
// output gives sizes as "1.5 GiB (1610612736 bytes)" and the date as
// "2026-12-24 23:59:00 UTC"; it prints text from the torrent with line
// breaks and tabs as spaces and other control characters, and bytes that
// are not UTF-8, as U+FFFD, so that no torrent can act on the terminal. The
// query of a tracker URL, where private trackers keep passkeys, and user
// information before its host are masked as "?…" and "…@", in the tracker
// list and in the magnet link alike; --show-secrets shows them in the JSON
// output. A file that is no valid torrent fails with the library's message
// and exit_usage.
Command add_info_command(CLI::App& app);

}  // namespace vandrel_cli

#endif
