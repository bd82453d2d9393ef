#ifndef VANDREL_PROTOCOL_PEER_WIRE_H
#define VANDREL_PROTOCOL_PEER_WIRE_H

#include <cstdint>

#include "transfer/piece.h"

namespace vandrel {

// The bytes of the peer wire: the handshake's fixed part and the framed
// messages after it. The decoders are pure functions over the bytes at
// hand; they never read a socket, never allocate and never throw: they say
// what the bytes are, how many more are needed, or how they break the
// format, and the caller turns that into its own reaction. The writers put
// the bytes of one message at out, which must have room for its size, and
// return that size. Integers are big-endian.
namespace peer_wire {

// Message types: the wire ids, and two that never go on the wire (NONE, the
// last command of a fresh connection, and KEEP_ALIVE).
enum message_type : uint8_t {
  CHOKE = 0,
  UNCHOKE,
  INTERESTED,
  NOT_INTERESTED,
  HAVE,
  BITFIELD,
  REQUEST,
  PIECE,
  CANCEL,
  PORT,
  EXTENSION_PROTOCOL = 20,
  NONE,
  KEEP_ALIVE
};

// Largest accepted message length, and largest block a piece may carry.
constexpr uint32_t max_message_length = 1 << 20;
constexpr uint32_t max_block_length = 128 << 10;

// The handshake: the protocol string (its length 19, then "BitTorrent
// protocol"), the reserved bytes, the info hash and the peer id.
constexpr uint32_t protocol_size = 20;
constexpr uint32_t reserved_size = 8;
constexpr uint32_t hash_size = 20;                                                   // the info hash, and the peer id
constexpr uint32_t handshake_info_size = protocol_size + reserved_size + hash_size;  // all but the peer id
constexpr uint32_t handshake_size = handshake_info_size + hash_size;

// Bytes of each message, whole or up to its data.
constexpr uint32_t length_size = 4;  // the length prefix, which is all of a keep-alive
constexpr uint32_t keep_alive_size = length_size;
constexpr uint32_t frame_size = length_size + 1;  // the length prefix and the id
constexpr uint32_t bare_size = frame_size;        // choke, unchoke, interested, not interested
constexpr uint32_t have_size = frame_size + 4;
constexpr uint32_t bitfield_header_size = frame_size;
constexpr uint32_t request_size = frame_size + 12;  // request and cancel
constexpr uint32_t piece_header_size = frame_size + 8;
constexpr uint32_t port_size = frame_size + 2;
constexpr uint32_t extension_header_size = frame_size + 1;  // and the extension id; the payload follows

// The length a bitfield of bitfield_size bytes declares.
constexpr uint32_t
bitfield_length(uint32_t bitfield_size) {
  return bitfield_header_size - length_size + bitfield_size;
}

enum class decode_status : uint8_t {
  complete,    // size is the bytes the decoded part takes
  incomplete,  // at least size more bytes are needed before it is complete
  invalid      // the bytes break the format, as violation says
};

enum class violation_type : uint8_t {
  none,
  invalid_length,    // above max_message_length, or not a length the message type allows
  unsupported_type,  // an id the library does not read
  not_bittorrent     // a handshake that does not start with the protocol string
};

// One message, as far as decode_message or decode_frame made it out.
struct Message {
  decode_status status = decode_status::incomplete;
  violation_type violation = violation_type::none;
  // complete: the bytes taken, all of the message but the data of a piece
  // and of a bitfield, which follow; incomplete: the bytes missing up to
  // the next point where more can be told (the id, then the fields).
  uint32_t size = 0;
  message_type type = NONE;  // complete: the id, or KEEP_ALIVE
  uint32_t length = 0;       // the length the message declares, once its 4 bytes are there
  uint32_t index = 0;        // have: the chunk
  Piece piece;               // request, cancel: the block; piece: index, offset and the data's length
  uint16_t port = 0;         // port: the DHT port
  uint8_t extension = 0;     // extension: the extension id; length - 2 bytes of payload follow
};

// The bitfield size of a torrent whose chunks are not known yet: a
// bitfield of any length is valid.
constexpr uint32_t any_bitfield_size = UINT32_MAX;

// Decodes the message that starts at data: its length rules, then its
// fields. A bitfield must hold bitfield_size bytes, the bitfield of the
// torrent's chunks, unless that is any_bitfield_size. A length above max_message_length is invalid as soon as
// its 4 bytes are there, one that breaks its type's rule as soon as the id
// is; any id but choke to port and extension is unsupported.
Message decode_message(const uint8_t* data, uint32_t size, uint32_t bitfield_size);

// Only the frame of the message at data: complete with its length and
// KEEP_ALIVE (size 4) or its id byte as it is (size 5), without any rule
// checked. An id byte may equal NONE or KEEP_ALIVE: a keep-alive is the
// frame of length 0.
Message decode_frame(const uint8_t* data, uint32_t size);

// The handshake's fixed part, as far as decode_protocol or
// decode_handshake_info made it out.
struct HandshakeFields {
  decode_status status = decode_status::incomplete;
  violation_type violation = violation_type::none;
  uint32_t size = 0;                   // complete: the bytes taken; incomplete: at least the bytes missing
  const uint8_t* reserved = nullptr;   // reserved_size bytes within data
  const uint8_t* info_hash = nullptr;  // hash_size bytes within data
};

// Whether data starts like the protocol string: invalid as soon as one of
// the bytes at hand differs from it, complete (size protocol_size) when all
// of it is there. Tells a plaintext handshake from the start of a key
// exchange.
HandshakeFields decode_protocol(const uint8_t* data, uint32_t size);

// The protocol string, reserved bytes and info hash at data: invalid when
// the first byte is not 19 or, once protocol_size bytes are there, the
// string differs; complete (size handshake_info_size) with the reserved
// bytes and the info hash. The peer id, hash_size bytes, follows.
HandshakeFields decode_handshake_info(const uint8_t* data, uint32_t size);

uint32_t write_keep_alive(uint8_t* out);
// A message of its id alone: CHOKE, UNCHOKE, INTERESTED or NOT_INTERESTED.
uint32_t write_bare(uint8_t* out, message_type type);
uint32_t write_have(uint8_t* out, uint32_t index);
// The header of a bitfield of bitfield_size bytes; the bytes follow.
uint32_t write_bitfield_header(uint8_t* out, uint32_t bitfield_size);
uint32_t write_request(uint8_t* out, const Piece& piece);
uint32_t write_cancel(uint8_t* out, const Piece& piece);
// The header of a piece of piece.length() bytes of data, which follow.
uint32_t write_piece_header(uint8_t* out, const Piece& piece);
uint32_t write_port(uint8_t* out, uint16_t port);
// The header of an extension message of payload_size bytes, which follow.
uint32_t write_extension_header(uint8_t* out, uint8_t extension, uint32_t payload_size);
// The whole handshake; reserved is reserved_size bytes, the hash and the
// id hash_size bytes each.
uint32_t write_handshake(uint8_t* out, const uint8_t* reserved, const char* info_hash, const char* peer_id);

}  // namespace peer_wire
}  // namespace vandrel

#endif
