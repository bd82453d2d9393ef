#ifndef VANDREL_TOOLS_MAGNET_H
#define VANDREL_TOOLS_MAGNET_H

// The client's side of magnet links: the download a link names, its peers
// as --peer addresses, and the torrent file kept once its metadata arrived,
// STATE/torrents/HASH.torrent (HASH the info hash in hex), so that the next
// run of the same link starts from that file, as from a torrent file given,
// with its resume data. The kept file is trusted only as the state
// directory's files are (state_directory.h) and only when it holds the
// link's info hash; otherwise it is ignored with a note and the metadata
// fetched again.

#include <netinet/in.h>
#include <string>
#include <vector>

#include "vandrel/download.h"
#include "vandrel/magnet.h"

namespace vandrel_cli {

class Console;

// The download of the link: from the kept torrent file of the state
// directory (empty for none) when there is a usable one, else one added by
// download_add_magnet(), which has no metadata yet. Throws the library's
// input_error when the info hash is in use. Requires a LibrarySession.
vandrel::Download add_magnet_download(const vandrel::MagnetLink& link, const std::string& state_directory,
                                      Console* console);

// The link's "x.pe" peers that parse_peer() takes; each other one is noted
// as ignored, under name, which is safe to print.
std::vector<sockaddr_in> magnet_peers(const vandrel::MagnetLink& link, const std::string& name, Console* console);

// Writes the download's metainfo as its kept torrent file in the state
// directory, which is made when missing, replacing it whole. Does nothing
// without a state directory; notes a failure under name and goes on, as
// the download needs no kept file. Requires the download's metadata.
void keep_torrent(vandrel::Download download, const std::string& state_directory, const std::string& name,
                  Console* console);

// Writes the download's metainfo to path through a temporary, as
// replace_file() does (readable by its owner only). Throws command_error
// (exit_failure) naming path when it cannot.
void save_torrent(vandrel::Download download, const std::string& path);

}  // namespace vandrel_cli

#endif
