/*
 * Gets a download from a magnet link, by way of a torrent file kept from an earlier run where
 * possible. add_magnet_download() looks for that file and otherwise adds the bare link;
 * keep_torrent() writes it once the metadata is there. Both build the path with the same two
 * helpers, so what one writes the other finds. Trouble with a kept file ends in a note, while
 * save_torrent() lets its errors reach the caller.
 */
#include "magnet.h"

#include <sstream>

#include "command.h"
#include "console.h"
#include "session.h"
#include "state_directory.h"
#include "terminal_text.h"
#include "transfer.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"
#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace vandrel_cli {
namespace {

// The directory of kept torrent files; empty, after a note, when it cannot
// be used.
std::string
kept_directory(const std::string& state_directory, const std::string& name, Console* console) {
  if (state_directory.empty())
    return std::string();
  const std::string directory = state_directory + "/torrents";
  const std::string problem = prepare_state_directory(directory);
  if (!problem.empty()) {
    console->note(name + ": " + problem);
    return std::string();
  }
  return directory;
}

// Named by the hash in hex, so the link's own name never becomes part of a path.
std::string
kept_path(const std::string& directory, const vandrel::HashString& hash) {
  return directory + "/" + vandrel::hash_string_to_hex(hash) + ".torrent";
}

std::string
metainfo_bytes(vandrel::Download download) {
  std::ostringstream bytes;
  bytes << *download.bencode();
  return bytes.str();
}

// The download of the kept file at path, invalid when there is none or it
// is unusable, which is noted.
vandrel::Download
add_kept(const std::string& path, const vandrel::HashString& hash, const std::string& name, Console* console) {
  remove_temporaries(path);
  std::string bytes;
  try {
    // A missing file is the normal case on a first run and passes without a note.
    if (!read_state_file(path, &bytes))
      return vandrel::Download();
  } catch (const command_error& e) {
    console->note(name + ": ignoring " + path + ": " + e.what() + "; fetching the metadata");
    return vandrel::Download();
  }

  try {
    const vandrel::Download download = add_torrent_bytes(path, bytes);
    if (download.info_hash() == hash)
      return download;
    // The hash is known only after the file was added to the library, so a wrong one has to be
    // taken out again before the link itself is added.
    vandrel::download_remove(download);
    console->note(name + ": ignoring " + path + ": it is the torrent file of another info hash; fetching the metadata");
  } catch (const command_error& e) {
    console->note(name + ": ignoring " + e.what() + "; fetching the metadata");
  } catch (const vandrel::input_error& e) {
    // A file the library refuses leads to the fallback too; an input_error from
    // download_add_magnet() afterwards goes to the caller.
    console->note(name + ": ignoring " + path + ": " + e.what() + "; fetching the metadata");
  }
  return vandrel::Download();
}

}  // namespace

vandrel::Download
add_magnet_download(const vandrel::MagnetLink& link, const std::string& state_directory, Console* console) {
  // This name serves the notes alone and is made fit for the terminal here; the link is passed on
  // unchanged.
  const std::string name = terminal_text(link.name.empty() ? vandrel::hash_string_to_hex(link.info_hash) : link.name);
  const std::string directory = kept_directory(state_directory, name, console);
  if (!directory.empty()) {
    const vandrel::Download kept = add_kept(kept_path(directory, link.info_hash), link.info_hash, name, console);
    if (kept.ptr() != nullptr)
      return kept;
  }
  return vandrel::download_add_magnet(link);
}

std::vector<sockaddr_in>
magnet_peers(const vandrel::MagnetLink& link, const std::string& name, Console* console) {
  std::vector<sockaddr_in> peers;
  for (const std::string& peer : link.peers) {
    // Caught inside the loop, so one unusable peer does not cost the others, which keep their
    // order.
    try {
      peers.push_back(parse_peer(peer));
    } catch (const command_error&) {
      console->note(name + ": peer " + terminal_text(peer) +
                    " of the magnet link ignored: only HOST:PORT with an IPv4 address or localhost is dialled");
    }
  }
  return peers;
}

void
keep_torrent(vandrel::Download download, const std::string& state_directory, const std::string& name,
             Console* console) {
  const std::string directory = kept_directory(state_directory, name, console);
  if (directory.empty())
    return;
  try {
    // The path comes from the download's own info hash, the one add_kept() compares with the
    // link's.
    replace_file(kept_path(directory, download.info_hash()), metainfo_bytes(download));
  } catch (const command_error& e) {
    console->note(name + ": the torrent file is not kept: " + e.what());
  }
}

void
save_torrent(vandrel::Download download, const std::string& path) {
  replace_file(path, metainfo_bytes(download));
}

}  // namespace vandrel_cli
