#ifndef VANDREL_MAGNET_H
#define VANDREL_MAGNET_H

// Magnet links: a torrent named by its info hash alone, with optional
// display name, trackers and peer addresses. A download added from one
// fetches its metadata (the info dictionary) from peers before it has
// files; see download_add_magnet() in vandrel/library.h.

#include <string>
#include <vector>

#include "vandrel/export.h"
#include "vandrel/hash_string.h"

namespace vandrel {

struct VANDREL_EXPORT MagnetLink {
  HashString info_hash;               // "xt=urn:btih:", 40 hex or 32 base32 digits
  std::string name;                   // "dn", percent-decoded; empty when absent
  std::vector<std::string> trackers;  // every "tr", percent-decoded, in order, without repeats
  std::vector<std::string> peers;     // every "x.pe", percent-decoded, "HOST:PORT" as given
};

// Parses "magnet:?xt=urn:btih:HASH&dn=...&tr=...&x.pe=...". Keys other
// than these are ignored. Throws input_error for text that is no magnet
// link, one without a v1 info hash (a "urn:btmh" hash alone is named as
// a v2-only link, which is not supported), and a hash of the wrong length
// or with a digit outside its alphabet.
VANDREL_EXPORT MagnetLink parse_magnet_link(const std::string& uri);

}  // namespace vandrel

#endif
