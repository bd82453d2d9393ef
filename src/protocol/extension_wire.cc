/*
 * Converts extension payloads to plain values and back, holding no state between calls. The
 * handshake is built as an Object and streamed out as bencode, while the toggle and ut_pex
 * payloads are joined by hand. The readers test each key before getting it, so a field without a
 * usable key keeps its default.
 */
#include "protocol/extension_wire.h"

#include <cstdint>
#include <sstream>

#include "vandrel/object.h"
#include "vandrel/object_stream.h"
#include "vandrel/version.h"

namespace vandrel {

namespace extension_wire {

std::string
write_handshake(const LocalHandshake& local) {
  Object root = Object::create_map();

  if (local.encryption_allowed)
    root.insert_key("e", Object::value_type(local.encryption_required ? 1 : 0));

  Object extensions = Object::create_map();
  extensions.insert_key("ut_pex", Object::value_type(local.ut_pex ? 1 : 0));
  root.insert_key("m", extensions);
  root.insert_key("p", Object::value_type(local.port));
  root.insert_key("reqq", Object::value_type(local_queue_length));
  root.insert_key("v", std::string("vandrel " VANDREL_VERSION));

  std::ostringstream bytes;
  bytes << root;
  return bytes.str();
}

std::string
write_toggle(const std::string& key, int id) {
  // For "ut_pex" and 1 the size gives the 6, and the three closing e's end the integer, the inner
  // dictionary and the outer one.
  return "d1:md" + std::to_string(key.size()) + ":" + key + "i" + std::to_string(id) + "eee";
}

std::string
write_ut_pex(const std::string& added, const std::string& dropped) {
  if (added.empty() && dropped.empty())
    return std::string();

  // Lengths count bytes, not peers, and a single empty list is still written, as "0:". Bencoded
  // dictionaries need sorted keys, so "added" goes first.
  return "d5:added" + std::to_string(added.size()) + ":" + added + "7:dropped" + std::to_string(dropped.size()) + ":" +
         dropped + "e";
}

PeerHandshake
read_handshake(const Object& root) {
  PeerHandshake peer;

  if (root.has_key_map("m")) {
    const Object& extensions = root.get_key("m");
    if (extensions.has_key_value("ut_pex")) {
      peer.knows_ut_pex = true;
      // The cast wraps: 256 becomes 0, which reads as off.
      peer.ut_pex_id = uint8_t(extensions.get_key_value("ut_pex"));
    }
  }

  if (root.has_key_value("p"))
    peer.port = uint16_t(root.get_key_value("p"));

  // A length no queue can have is no length at all.
  if (root.has_key_value("reqq") && root.get_key_value("reqq") >= 0 && root.get_key_value("reqq") <= UINT32_MAX) {
    peer.has_queue_length = true;
    peer.queue_length = uint32_t(root.get_key_value("reqq"));
  }

  return peer;
}

std::string
read_ut_pex_added(const Object& root) {
  return root.has_key_string("added") ? root.get_key_string("added") : std::string();
}

}  // namespace extension_wire

}  // namespace vandrel
