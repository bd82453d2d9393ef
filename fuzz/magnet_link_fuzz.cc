// Reads arbitrary bytes as a magnet link and checks what the parser makes
// of it:
//
// - it throws nothing but input_error;
// - a link it accepts has no empty or repeated tracker and no empty peer;
// - the link written back from what it read, every value percent-encoded,
//   reads back as the same hash, name, trackers and peers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ulex/escape.h"
#include "vandrel/exceptions.h"
#include "vandrel/magnet.h"

using vandrel::MagnetLink;

namespace {

void
check(bool ok) {
  if (!ok)
    __builtin_trap();
}

std::string
write_link(const MagnetLink& link) {
  std::string uri = "magnet:?xt=urn:btih:" + vandrel::hash_string_to_hex(link.info_hash);
  if (!link.name.empty())
    uri += "&dn=" + ulex::copy_escape_html(link.name);
  for (const std::string& tracker : link.trackers)
    uri += "&tr=" + ulex::copy_escape_html(tracker);
  for (const std::string& peer : link.peers)
    uri += "&x.pe=" + ulex::copy_escape_html(peer);
  return uri;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;

  MagnetLink link;
  try {
    link = vandrel::parse_magnet_link(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const vandrel::input_error&) {
    return 0;
  }

  for (auto tracker = link.trackers.begin(); tracker != link.trackers.end(); ++tracker)
    check(!tracker->empty() && std::find(link.trackers.begin(), tracker, *tracker) == tracker);
  for (const std::string& peer : link.peers)
    check(!peer.empty());

  const MagnetLink back = vandrel::parse_magnet_link(write_link(link));
  check(back.info_hash == link.info_hash && back.name == link.name && back.trackers == link.trackers &&
        back.peers == link.peers);
  return 0;
}
