// Reads arbitrary bytes as a stream of peer messages, and as the start of a
// handshake, and checks what the peer wire decoders make of them:
//
// - a decoder never reads past the bytes it is given (every call gets a
//   copy of exactly those bytes, so the sanitizers catch it);
// - over the growing prefixes of a message the outcome is "incomplete" for
//   a while, never asking for more bytes than it takes to complete, and
//   then one outcome that stays the same however many more bytes follow;
// - a decoded message writes back to exactly the bytes it was read from,
//   and its frame alone decodes to the same length and type;
// - the stream arriving in steps of any size gives the messages it gives
//   read whole;
// - the handshake's fixed part, once decoded, writes back to its bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/peer_wire.h"

namespace wire = vandrel::peer_wire;

namespace {

// A torrent of 9 to 16 chunks.
constexpr uint32_t bitfield_size = 2;
// Prefixes grown past these sizes change nothing any more.
constexpr uint32_t message_limit = wire::request_size + 2;
constexpr uint32_t handshake_limit = wire::handshake_size + 2;

void
check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// The decoder called on a copy of exactly size bytes, so that a read past
// them is caught. Pointers into the copy are only good within decode.
template <typename Decode>
auto
on_copy(const uint8_t* data, uint32_t size, Decode decode) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size != 0)
    std::memcpy(copy.get(), data, size);
  return decode(copy.get(), size);
}

wire::Message
decode_message(const uint8_t* data, uint32_t size) {
  return on_copy(data, size, [](const uint8_t* d, uint32_t n) { return wire::decode_message(d, n, bitfield_size); });
}

bool
same(const wire::Message& a, const wire::Message& b) {
  return a.status == b.status && a.violation == b.violation && a.size == b.size && a.type == b.type &&
         a.length == b.length && a.index == b.index && a.piece == b.piece && a.port == b.port &&
         a.extension == b.extension;
}

// The bytes the writers make of a decoded message.
std::vector<uint8_t>
rewrite(const wire::Message& m) {
  std::vector<uint8_t> out(wire::request_size);
  uint32_t n = 0;

  switch (m.type) {
  case wire::KEEP_ALIVE:
    n = wire::write_keep_alive(out.data());
    break;
  case wire::CHOKE:
  case wire::UNCHOKE:
  case wire::INTERESTED:
  case wire::NOT_INTERESTED:
    n = wire::write_bare(out.data(), m.type);
    break;
  case wire::HAVE:
    n = wire::write_have(out.data(), m.index);
    break;
  case wire::BITFIELD:
    n = wire::write_bitfield_header(out.data(), bitfield_size);
    break;
  case wire::REQUEST:
    n = wire::write_request(out.data(), m.piece);
    break;
  case wire::PIECE:
    n = wire::write_piece_header(out.data(), m.piece);
    break;
  case wire::CANCEL:
    n = wire::write_cancel(out.data(), m.piece);
    break;
  case wire::PORT:
    n = wire::write_port(out.data(), m.port);
    break;
  case wire::EXTENSION_PROTOCOL:
    n = wire::write_extension_header(out.data(), m.extension, m.length - 2);
    break;
  default:
    check(false);
  }

  out.resize(n);
  return out;
}

// Outcomes of the growing prefixes: no prefix shorter than an incomplete
// one plus the bytes it asked for is complete, and once a prefix is told
// the longer ones agree with it.
template <typename Result, typename Same>
void
check_growth(const std::vector<Result>& grown, Same same) {
  size_t told = grown.size();

  for (size_t n = 0; n != grown.size(); ++n) {
    if (grown[n].status != wire::decode_status::incomplete) {
      if (told == grown.size())
        told = n;
      check(same(grown[n], grown[told]));
      continue;
    }

    check(told == grown.size());
    check(grown[n].size != 0);
    for (size_t k = n + 1; k < n + grown[n].size && k < grown.size(); ++k)
      check(grown[k].status != wire::decode_status::complete);
  }
}

// The message at data, checked over its prefixes.
wire::Message
grow_message(const uint8_t* data, uint32_t size) {
  std::vector<wire::Message> grown;
  for (uint32_t n = 0; n <= std::min(size, message_limit); ++n)
    grown.push_back(decode_message(data, n));
  check_growth(grown, [](const wire::Message& a, const wire::Message& b) { return same(a, b); });

  const wire::Message m = decode_message(data, size);
  check(m.status == wire::decode_status::incomplete || same(m, grown.back()));

  if (m.status == wire::decode_status::complete) {
    check(m.size >= wire::length_size && m.size <= size);

    const std::vector<uint8_t> bytes = rewrite(m);
    check(bytes.size() == m.size && std::memcmp(bytes.data(), data, bytes.size()) == 0);

    const wire::Message frame =
      on_copy(data, size, [](const uint8_t* d, uint32_t n) { return wire::decode_frame(d, n); });
    check(frame.status == wire::decode_status::complete && frame.length == m.length && frame.type == m.type);
  }

  return m;
}

// The data a message is followed by, which the connection reads itself.
uint32_t
data_after(const wire::Message& m) {
  if (m.type == wire::PIECE)
    return m.piece.length();
  if (m.type == wire::BITFIELD)
    return bitfield_size;
  if (m.type == wire::EXTENSION_PROTOCOL)
    return m.length - 2;
  return 0;
}

std::vector<wire::Message>
read_whole(const uint8_t* data, uint32_t size) {
  std::vector<wire::Message> messages;
  uint64_t at = 0;

  while (at <= size) {
    const wire::Message m = grow_message(data + at, uint32_t(size - at));
    if (m.status == wire::decode_status::incomplete)
      break;
    messages.push_back(m);
    if (m.status == wire::decode_status::invalid)
      break;
    at += m.size + data_after(m);
  }

  return messages;
}

// The stream arriving step bytes at a time into a buffer that is decoded
// after each arrival, as a connection does.
std::vector<wire::Message>
read_in_steps(const uint8_t* data, uint32_t size, uint32_t step) {
  std::vector<wire::Message> messages;
  std::vector<uint8_t> pending;
  uint32_t skip = 0;

  for (uint32_t arrived = 0; arrived < size;) {
    const uint32_t n = std::min(step, size - arrived);
    pending.insert(pending.end(), data + arrived, data + arrived + n);
    arrived += n;

    while (true) {
      const uint32_t skipped = std::min<uint32_t>(skip, uint32_t(pending.size()));
      pending.erase(pending.begin(), pending.begin() + skipped);
      skip -= skipped;
      if (skip != 0)
        break;

      const wire::Message m = decode_message(pending.data(), uint32_t(pending.size()));
      if (m.status == wire::decode_status::incomplete)
        break;
      messages.push_back(m);
      if (m.status == wire::decode_status::invalid)
        return messages;
      pending.erase(pending.begin(), pending.begin() + m.size);
      skip = data_after(m);
    }
  }

  return messages;
}

void
check_stream(const uint8_t* data, uint32_t size) {
  const std::vector<wire::Message> whole = read_whole(data, size);

  for (uint32_t step : {1u, 3u, 64u}) {
    const std::vector<wire::Message> stepped = read_in_steps(data, size, step);
    check(stepped.size() == whole.size());
    for (size_t i = 0; i != whole.size(); ++i)
      check(same(stepped[i], whole[i]));
  }
}

// A handshake decoder's result with its pointers as offsets into the bytes.
struct Fields {
  wire::decode_status status;
  wire::violation_type violation;
  uint32_t size;
  ptrdiff_t reserved;   // -1 for none
  ptrdiff_t info_hash;  // -1 for none
};

template <typename Decode>
Fields
decode_fields(const uint8_t* data, uint32_t size, Decode decode) {
  return on_copy(data, size, [&](const uint8_t* copy, uint32_t n) {
    const wire::HandshakeFields h = decode(copy, n);
    return Fields{h.status, h.violation, h.size, h.reserved == nullptr ? -1 : h.reserved - copy,
                  h.info_hash == nullptr ? -1 : h.info_hash - copy};
  });
}

// Over the prefixes: nothing asks for bytes past complete_size, and a
// complete one points at fields within the bytes, when it has fields.
template <typename Decode>
Fields
grow_fields(const uint8_t* data, uint32_t size, uint32_t complete_size, bool has_fields, Decode decode) {
  std::vector<Fields> grown;
  for (uint32_t n = 0; n <= std::min(size, handshake_limit); ++n)
    grown.push_back(decode_fields(data, n, decode));

  check_growth(grown, [](const Fields& a, const Fields& b) {
    return a.status == b.status && a.violation == b.violation && a.size == b.size && a.reserved == b.reserved &&
           a.info_hash == b.info_hash;
  });

  for (uint32_t n = 0; n != grown.size(); ++n) {
    const Fields& f = grown[n];
    if (f.status == wire::decode_status::incomplete)
      check(n + f.size <= complete_size);
    if (f.status == wire::decode_status::complete)
      check(f.size == complete_size && n >= complete_size);
    if (f.status == wire::decode_status::complete && has_fields)
      check(f.reserved >= 0 && f.reserved + wire::reserved_size <= n && f.info_hash >= 0 &&
            f.info_hash + wire::hash_size <= n);
    if (f.status != wire::decode_status::complete || !has_fields)
      check(f.reserved == -1 && f.info_hash == -1);
  }

  return grown.back();
}

void
check_handshake(const uint8_t* data, uint32_t size) {
  const Fields protocol = grow_fields(data, size, wire::protocol_size, false, wire::decode_protocol);
  const Fields info = grow_fields(data, size, wire::handshake_info_size, true, wire::decode_handshake_info);

  // What passes the byte-by-byte test passes the handshake's own.
  if (protocol.status != wire::decode_status::invalid)
    check(info.status != wire::decode_status::invalid);

  if (info.status != wire::decode_status::complete || size < wire::handshake_size)
    return;

  uint8_t out[wire::handshake_size];
  check(wire::write_handshake(out, data + info.reserved, reinterpret_cast<const char*>(data + info.info_hash),
                              reinterpret_cast<const char*>(data + info.size)) == wire::handshake_size);
  check(std::memcmp(out, data, wire::handshake_size) == 0);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20))
    return 0;

  check_stream(data, uint32_t(size));
  check_handshake(data, uint32_t(size));
  return 0;
}
