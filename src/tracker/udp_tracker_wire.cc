/*
 * Builds connect and announce requests in a caller's buffer and decodes replies. Each put_be call
 * returns the position just past what it wrote, so nested or chained calls lay the fields out back
 * to back. The reader takes action and transaction first, then only the fields that action
 * carries.
 */
#include "tracker/udp_tracker_wire.h"

#include <cstring>

#include "ulex/big_endian.h"

namespace vandrel {

namespace udp_tracker_wire {

size_t
write_connect(uint8_t* out, uint32_t transaction) {
  ulex::put_be32(ulex::put_be32(ulex::put_be64(out, connect_magic), CONNECT), transaction);
  return connect_size;
}

size_t
write_announce(uint8_t* out, const Announce& request) {
  uint8_t* p =
    ulex::put_be32(ulex::put_be32(ulex::put_be64(out, request.connection_id), ANNOUNCE), request.transaction);
  // The header ends at offset 16, so the hash fills 16 to 35, the peer id 36 to 55, and the
  // counters start at 56.
  std::memcpy(p, request.info_hash, 20);
  std::memcpy(p + 20, request.peer_id, 20);
  p = ulex::put_be64(p + 40, request.downloaded);
  p = ulex::put_be64(p, request.left);
  p = ulex::put_be64(p, request.uploaded);
  p = ulex::put_be32(p, request.event);
  p = ulex::put_be32(p, request.address);
  p = ulex::put_be32(p, request.key);
  p = ulex::put_be32(p, uint32_t(request.numwant));
  ulex::put_be16(p, request.port);
  return announce_size;
}

bool
read_reply(const uint8_t* data, size_t size, Reply* reply) {
  if (size < 8)
    return false;

  reply->action = ulex::get_be32(data);
  reply->transaction = ulex::get_be32(data + 4);

  switch (reply->action) {
  case CONNECT:
    if (size < connect_reply_size)
      return false;
    reply->connection_id = ulex::get_be64(data + 8);
    return true;

  case ANNOUNCE:
    if (size < announce_reply_size)
      return false;
    reply->interval = ulex::get_be32(data + 8);
    reply->leechers = ulex::get_be32(data + 12);
    reply->seeders = ulex::get_be32(data + 16);
    reply->peers = data + announce_reply_size;
    // A trailing partial entry is cut off: 33 bytes leave 13 for peers, and 13 / 6 * 6 gives 12.
    reply->peers_size = (size - announce_reply_size) / peer_size * peer_size;
    return true;

  // The size check at the top already covers this header; exactly 8 bytes give an empty message.
  case ERROR:
    reply->message = reinterpret_cast<const char*>(data + error_reply_size);
    reply->message_size = size - error_reply_size;
    return true;

  default:
    return false;
  }
}

}  // namespace udp_tracker_wire

}  // namespace vandrel
