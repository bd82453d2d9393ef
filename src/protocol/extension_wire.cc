/*
 * Translates between the extension protocol's bencoded payloads and plain structures, keeping no
 * state between calls. The handshake is built as an Object and streamed out, while the small fixed
 * messages are put together as strings, with their keys already in the sorted order bencoding asks
 * for. On the way in, values are range-checked or narrowed here, and what is missing keeps the
 * default of the returned structure. Acting on the result is left to the caller.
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
  extensions.insert_key("ut_metadata", Object::value_type(local_ut_metadata_id));
  extensions.insert_key("ut_pex", Object::value_type(local.ut_pex ? local_ut_pex_id : 0));
  root.insert_key("m", extensions);
  // A size of 0 means there is no metadata to offer, so the key is left out rather than sent as 0.
  if (local.metadata_size != 0)
    root.insert_key("metadata_size", Object::value_type(local.metadata_size));
  root.insert_key("p", Object::value_type(local.port));
  root.insert_key("reqq", Object::value_type(local_queue_length));
  root.insert_key("v", std::string("vandrel " VANDREL_VERSION));

  std::ostringstream bytes;
  bytes << root;
  return bytes.str();
}

std::string
write_toggle(const std::string& key, int id) {
  // The three closing letters end the integer, the inner "m" dictionary and the outer one, in that
  // order.
  return "d1:md" + std::to_string(key.size()) + ":" + key + "i" + std::to_string(id) + "eee";
}

std::string
write_ut_pex(const std::string& added, const std::string& dropped) {
  if (added.empty() && dropped.empty())
    return std::string();

  // The lengths count bytes, not peers: two added peers and none dropped give "5:added12:", the 12
  // bytes, then "7:dropped0:".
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
      // Only the low byte is kept, so 257 becomes id 1 and 256 becomes 0, which reads as switched
      // off.
      peer.ut_pex_id = uint8_t(extensions.get_key_value("ut_pex"));
    }
    if (extensions.has_key_value("ut_metadata") && extensions.get_key_value("ut_metadata") >= 0 &&
        extensions.get_key_value("ut_metadata") <= UINT8_MAX)
      peer.ut_metadata_id = uint8_t(extensions.get_key_value("ut_metadata"));
  }

  if (root.has_key_value("metadata_size"))
    peer.metadata_size = root.get_key_value("metadata_size");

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

MetadataMessage
read_ut_metadata(const char* payload, uint32_t length) {
  MetadataMessage message;
  Object root;
  std::istringstream bytes(std::string(payload, length));
  object_read_bencode(&bytes, &root);

  // Returns the message as constructed, whose type is still invalid; the check on "piece" below
  // relies on the same default.
  if (bytes.fail() || !root.is_map() || !root.has_key_value("msg_type"))
    return message;

  const int64_t type = root.get_key_value("msg_type");
  // Checked before the cast below, because 3 and 4 are the enum's own markers for unknown and
  // invalid and must not be reachable from the wire.
  if (type < 0 || type > 2) {
    message.type = metadata_type::unknown;
    return message;
  }

  if (!root.has_key_value("piece") || root.get_key_value("piece") < 0 || root.get_key_value("piece") > UINT32_MAX)
    return message;

  message.type = metadata_type(type);
  message.piece = uint32_t(root.get_key_value("piece"));
  if (root.has_key_value("total_size"))
    message.total_size = root.get_key_value("total_size");
  // At the end of the payload the stream has no position left to tell.
  const std::streamoff end = bytes.tellg();
  // A request that ends with its dictionary thus gets an offset equal to length, leaving 0 bytes
  // of data.
  message.data_offset = end < 0 ? length : uint32_t(end);
  return message;
}

// Leaves the dictionary open, so that a data message can still add "total_size"; each caller must
// append the closing "e".
static std::string
metadata_dictionary(int type, uint32_t piece) {
  return "d8:msg_typei" + std::to_string(type) + "e5:piecei" + std::to_string(piece) + "e";
}

std::string
write_metadata_request(uint32_t piece) {
  return metadata_dictionary(0, piece) + "e";
}

std::string
write_metadata_reject(uint32_t piece) {
  return metadata_dictionary(2, piece) + "e";
}

std::string
write_metadata_data(uint32_t piece, uint32_t total_size, const char* data, uint32_t length) {
  // The first "e" ends the integer and the second the dictionary. Piece 0 of 20000 bytes starts
  // "d8:msg_typei1e5:piecei0e10:total_sizei20000ee", with the raw bytes right behind.
  std::string message = metadata_dictionary(1, piece) + "10:total_sizei" + std::to_string(total_size) + "ee";
  return message.append(data, length);
}

}  // namespace extension_wire

}  // namespace vandrel
