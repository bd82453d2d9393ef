#ifndef VANDREL_TOOLS_CMD_MAKE_H
#define VANDREL_TOOLS_CMD_MAKE_H

#include "command.h"

namespace vandrel_cli {

// Registers "make PATH -o OUT [--force] [--tracker URL]... [--piece-size
// N] [--private] [--name NAME] [--comment TEXT] [--follow-links] [--json]"
// on app. The command writes a metainfo file for the regular file or
// directory tree at PATH: the tree's files sorted by their '/'-joined path
// in byte order, empty files included, pieces hashed across file
// boundaries. A symbolic link given as PATH is followed. Symbolic links
// inside the tree are refused, naming the first one met, unless
// --follow-links: then a link to a file adds that file's data under the
// link's name and a link to a directory adds its tree under the link's
// name; a link that leads nowhere (missing target, a loop of links) fails
// naming the link and its target, and a directory reached again from below
// itself is left out with a warning. Special files are refused; empty
// directories, which a torrent cannot hold, are reported as a warning, as
// is a torrent without a tracker. An existing OUT is replaced only with
// --force. Unless --json asks for a JSON summary, it prints one line with
// the info hash.
Command add_make_command(CLI::App& app);

}  // namespace vandrel_cli

#endif
