/*
 * Converts between raw bytes and peer messages without keeping any state between calls.
 * decode_message first lets decode_frame read the length and id, then checks the length limit, the
 * id and the length rule of that id, and only then reads the fields; each check relies on the ones
 * before it. The data of a piece or bitfield is left for the caller to take. The message writers
 * build on put_frame, apart from the keep-alive, which has no id, and the handshake has its own
 * decoders and writer, tied together by one protocol string.
 */
#include "protocol/peer_wire.h"

#include <algorithm>
#include <cstring>

#include "ulex/big_endian.h"

namespace vandrel {
namespace peer_wire {

namespace {

// The literal is split because a hex escape takes every hex digit after it: joined, the B would
// become part of the escape.
const char protocol_string[] = "\x13"
                               "BitTorrent protocol";
static_assert(sizeof(protocol_string) == protocol_size + 1, "the protocol string and its length byte");

// The bytes after the id that the decoder reads, per id from CHOKE to PORT:
// the whole payload, except the data of a bitfield and of a piece.
constexpr uint32_t field_size[PORT + 1] = {0,
                                           0,
                                           0,
                                           0,
                                           have_size - frame_size,
                                           0,
                                           request_size - frame_size,
                                           piece_header_size - frame_size,
                                           request_size - frame_size,
                                           port_size - frame_size};

// The length counts the id and what follows, but not its own 4 bytes. Returns where the fields go.
uint8_t*
put_frame(uint8_t* out, uint32_t length, uint8_t type) {
  out = ulex::put_be32(out, length);
  *out++ = type;
  return out;
}

// The bytes after the id that the decoder reads.
uint32_t
fields_of(uint8_t type) {
  // The table ends at PORT, so any other id but EXTENSION_PROTOCOL would read past it;
  // decode_message refuses those first.
  return type == EXTENSION_PROTOCOL ? extension_header_size - frame_size : field_size[type];
}

bool
has_valid_length(uint8_t type, uint32_t length, uint32_t bitfield_size) {
  // What the length prefix must count at least: the id and the fields, so 5 for HAVE, 13 for
  // REQUEST and 9 for PIECE.
  const uint32_t fixed = 1 + fields_of(type);

  switch (type) {
  case BITFIELD:
    return bitfield_size == any_bitfield_size || length == bitfield_length(bitfield_size);
  case PIECE:
    // The first test keeps the unsigned subtraction from wrapping. A length of 16393 leaves a
    // block of 16384 bytes; a length of 9, an empty block, passes too.
    return length >= fixed && length - fixed <= max_block_length;
  case EXTENSION_PROTOCOL:
    return length >= fixed;
  default:
    return length == fixed;
  }
}

// Only the length is kept: an id read with it says nothing more.
Message
invalid_message(const Message& frame, violation_type violation) {
  Message m;
  m.status = decode_status::invalid;
  m.violation = violation;
  m.length = frame.length;
  return m;
}

uint32_t
write_block_message(uint8_t* out, message_type type, const Piece& piece) {
  out = put_frame(out, request_size - length_size, type);
  out = ulex::put_be32(out, piece.index());
  out = ulex::put_be32(out, piece.offset());
  ulex::put_be32(out, piece.length());
  return request_size;
}

}  // namespace

Message
decode_frame(const uint8_t* data, uint32_t size) {
  Message m;

  if (size < length_size) {
    m.size = length_size - size;
    return m;
  }

  m.length = ulex::get_be32(data);

  if (m.length == 0) {
    m.status = decode_status::complete;
    m.type = KEEP_ALIVE;
    m.size = length_size;
    return m;
  }

  // The length is already stored although the result is incomplete, which lets decode_message
  // refuse an oversized one before the id arrives.
  if (size < frame_size) {
    m.size = frame_size - size;
    return m;
  }

  m.status = decode_status::complete;
  m.type = message_type(data[length_size]);
  m.size = frame_size;
  return m;
}

Message
decode_message(const uint8_t* data, uint32_t size, uint32_t bitfield_size) {
  Message m = decode_frame(data, size);

  // The length is known from its 4 bytes on, before the id is.
  if (m.length > max_message_length)
    return invalid_message(m, violation_type::invalid_length);

  // An id byte may alias NONE or KEEP_ALIVE: only the length tells a
  // keep-alive.
  if (m.status != decode_status::complete || m.length == 0)
    return m;

  if (m.type > PORT && m.type != EXTENSION_PROTOCOL)
    return invalid_message(m, violation_type::unsupported_type);

  // Checked before waiting for the fields, so that the bytes taken below never reach beyond the
  // declared message.
  if (!has_valid_length(m.type, m.length, bitfield_size))
    return invalid_message(m, violation_type::invalid_length);

  const uint32_t taken = frame_size + fields_of(m.type);

  // decode_frame has set complete for the frame alone, so the status goes back to incomplete. A
  // HAVE with 7 bytes at hand lacks 2 of its 9.
  if (size < taken) {
    m.status = decode_status::incomplete;
    m.size = taken - size;
    return m;
  }

  const uint8_t* fields = data + frame_size;

  switch (m.type) {
  case HAVE:
    m.index = ulex::get_be32(fields);
    break;
  case REQUEST:
  case CANCEL:
    m.piece = Piece(ulex::get_be32(fields), ulex::get_be32(fields + 4), ulex::get_be32(fields + 8));
    break;
  case PIECE:
    // The data's length is the declared one less 9, for id, index and offset; has_valid_length has
    // ruled out anything smaller.
    m.piece = Piece(ulex::get_be32(fields), ulex::get_be32(fields + 4), m.length - (piece_header_size - length_size));
    break;
  case PORT:
    m.port = ulex::get_be16(fields);
    break;
  case EXTENSION_PROTOCOL:
    m.extension = fields[0];
    break;
  default:
    break;
  }

  m.size = taken;
  return m;
}

HandshakeFields
decode_protocol(const uint8_t* data, uint32_t size) {
  HandshakeFields h;
  const uint32_t n = std::min(size, protocol_size);

  // With no bytes nothing is compared and all 20 are reported missing; 4 matching bytes leave 16.
  if (n != 0 && std::memcmp(data, protocol_string, n) != 0) {
    h.status = decode_status::invalid;
    h.violation = violation_type::not_bittorrent;
  } else if (n < protocol_size) {
    h.size = protocol_size - n;
  } else {
    h.status = decode_status::complete;
    h.size = protocol_size;
  }

  return h;
}

// Only the first byte is checked before the whole string is there.
HandshakeFields
decode_handshake_info(const uint8_t* data, uint32_t size) {
  HandshakeFields h;

  if ((size >= 1 && data[0] != uint8_t(protocol_string[0])) ||
      (size >= protocol_size && std::memcmp(data, protocol_string, protocol_size) != 0)) {
    h.status = decode_status::invalid;
    h.violation = violation_type::not_bittorrent;
    return h;
  }

  if (size < handshake_info_size) {
    h.size = handshake_info_size - size;
    return h;
  }

  h.status = decode_status::complete;
  h.size = handshake_info_size;
  // Both pointers lead into data, so they hold only while the caller keeps those bytes in place.
  h.reserved = data + protocol_size;
  h.info_hash = data + protocol_size + reserved_size;
  return h;
}

uint32_t
write_keep_alive(uint8_t* out) {
  ulex::put_be32(out, 0);
  return keep_alive_size;
}

uint32_t
write_bare(uint8_t* out, message_type type) {
  put_frame(out, bare_size - length_size, type);
  return bare_size;
}

uint32_t
write_have(uint8_t* out, uint32_t index) {
  ulex::put_be32(put_frame(out, have_size - length_size, HAVE), index);
  return have_size;
}

uint32_t
write_bitfield_header(uint8_t* out, uint32_t bitfield_size) {
  put_frame(out, bitfield_length(bitfield_size), BITFIELD);
  return bitfield_header_size;
}

uint32_t
write_request(uint8_t* out, const Piece& piece) {
  return write_block_message(out, REQUEST, piece);
}

uint32_t
write_cancel(uint8_t* out, const Piece& piece) {
  return write_block_message(out, CANCEL, piece);
}

uint32_t
write_piece_header(uint8_t* out, const Piece& piece) {
  // The declared length includes the data, 16393 for a block of 16384, but the returned size is
  // only the 13 header bytes written.
  out = put_frame(out, piece_header_size - length_size + piece.length(), PIECE);
  ulex::put_be32(ulex::put_be32(out, piece.index()), piece.offset());
  return piece_header_size;
}

uint32_t
write_port(uint8_t* out, uint16_t port) {
  ulex::put_be16(put_frame(out, port_size - length_size, PORT), port);
  return port_size;
}

uint32_t
write_extension_header(uint8_t* out, uint8_t extension, uint32_t payload_size) {
  *put_frame(out, extension_header_size - length_size + payload_size, EXTENSION_PROTOCOL) = extension;
  return extension_header_size;
}

uint32_t
write_handshake(uint8_t* out, const uint8_t* reserved, const char* info_hash, const char* peer_id) {
  std::memcpy(out, protocol_string, protocol_size);
  std::memcpy(out + protocol_size, reserved, reserved_size);
  std::memcpy(out + protocol_size + reserved_size, info_hash, hash_size);
  std::memcpy(out + handshake_info_size, peer_id, hash_size);
  return handshake_size;
}

}  // namespace peer_wire
}  // namespace vandrel
