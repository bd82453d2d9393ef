#ifndef VANDREL_PROTOCOL_EXTENSION_WIRE_H
#define VANDREL_PROTOCOL_EXTENSION_WIRE_H

#include <cstdint>
#include <string>

namespace vandrel {

class Object;

// The payloads of the extension protocol (peer message 20): the extension
// handshake, the toggle that turns one extension on or off, ut_pex and
// ut_metadata. The writers return the bencoded bytes; the readers take a
// parsed dictionary and ignore keys that are missing or of the wrong type,
// so that only a payload that is not a dictionary at all breaks the
// protocol.
namespace extension_wire {

// Largest extension payload accepted, but for ut_metadata.
constexpr uint32_t max_message_length = 16384;

// The metadata (the bencoded info dictionary) travels in pieces of this
// size, the last one shorter.
constexpr uint32_t metadata_piece_size = 16384;
// Room for the dictionary ahead of a data piece.
constexpr uint32_t max_metadata_header = 128;
// Largest ut_metadata payload accepted: a data piece with its dictionary.
constexpr uint32_t max_metadata_message_length = metadata_piece_size + max_metadata_header;
// Largest metadata fetched: the size limit of a torrent file.
constexpr uint64_t max_metadata_size = 64 << 20;

// The number of pieces of metadata of size bytes.
constexpr uint32_t
metadata_pieces(uint64_t size) {
  return uint32_t((size + metadata_piece_size - 1) / metadata_piece_size);
}
// The requests we queue for a peer, as our handshake says.
constexpr uint32_t local_queue_length = 2048;

// What our extension handshake says.
struct LocalHandshake {
  bool encryption_allowed = false;   // "e" present: we take encrypted handshakes
  bool encryption_required = false;  // "e" is 1
  bool ut_pex = false;               // "m" gives ut_pex id 1, else 0
  uint16_t port = 0;                 // "p"
  uint32_t metadata_size = 0;        // "metadata_size" when not 0
};

// Our ids in "m": ut_metadata is always on.
constexpr uint8_t local_ut_pex_id = 1;
constexpr uint8_t local_ut_metadata_id = 2;

// The dictionary with "e" (when allowed), "m" (ut_metadata and ut_pex),
// "metadata_size" (when known), "p", "reqq" and "v" (the library's name and
// version).
std::string write_handshake(const LocalHandshake& local);

// "d1:md6:ut_pexi1eee" to enable ut_pex as id, "...i0eee" to disable it.
std::string write_toggle(const std::string& key, int id);

// "d5:added<compact>7:dropped<compact>e" over compact peer lists; empty
// when both are.
std::string write_ut_pex(const std::string& added, const std::string& dropped);

// What a peer's extension handshake says.
struct PeerHandshake {
  bool knows_ut_pex = false;   // "m" holds an integer "ut_pex"
  uint8_t ut_pex_id = 0;       // its low byte; 0: the peer has it off
  uint8_t ut_metadata_id = 0;  // "m"'s "ut_metadata" from 0 to 255, else 0
  int64_t metadata_size = 0;   // "metadata_size" as given; 0 when absent or not an integer
  uint16_t port = 0;           // "p", 0 when absent or 0
  bool has_queue_length = false;
  uint32_t queue_length = 0;  // "reqq", when an integer from 0 to 2^32 - 1
};

PeerHandshake read_handshake(const Object& root);

// The compact entries of "added", empty when there are none.
std::string read_ut_pex_added(const Object& root);

// ut_metadata: "msg_type" 0 asks for a piece, 1 carries one (its bytes
// follow the dictionary), 2 refuses one.
enum class metadata_type { request = 0, data = 1, reject = 2, unknown, invalid };

struct MetadataMessage {
  metadata_type type = metadata_type::invalid;
  uint32_t piece = 0;
  int64_t total_size = -1;   // "total_size" of a data message; -1 when absent
  uint32_t data_offset = 0;  // where a data message's piece starts in the payload
};

// Reads the dictionary at the start of the payload, whose end is where a
// data piece begins. Invalid: no dictionary, no integer "msg_type", or,
// for a known type, no "piece" from 0 to 2^32 - 1. Unknown: another
// "msg_type", which a peer ignores. Bytes after the dictionary of a
// request or reject are ignored.
MetadataMessage read_ut_metadata(const char* payload, uint32_t length);

std::string write_metadata_request(uint32_t piece);
std::string write_metadata_reject(uint32_t piece);
// The dictionary with "total_size", then the piece's bytes.
std::string write_metadata_data(uint32_t piece, uint32_t total_size, const char* data, uint32_t length);

}  // namespace extension_wire

}  // namespace vandrel

#endif
