#ifndef VANDREL_TOOLS_CMD_CHECK_H
#define VANDREL_TOOLS_CMD_CHECK_H

#include "command.h"

namespace vandrel_cli {

// Registers "check FILE.torrent DIR [--json]" on app. The command hashes
// the data of the torrent found in DIR, the directory that holds the
// torrent's file (single-file) or its directory of files (multi-file),
// through the library's check, creating nothing. Progress goes to standard
// error: one updating line on a terminal, a line per 10% otherwise. It
// prints how many pieces and bytes are complete and which pieces are not,
// or that as JSON, and returns exit_ok when every piece is complete,
// exit_failure when one is not, and exit_usage for an unusable torrent or
// directory, a storage error, or a check that made no progress for 60
// seconds.
Command add_check_command(CLI::App& app);

}  // namespace vandrel_cli

#endif
