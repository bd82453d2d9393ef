#ifndef VANDREL_TRACKER_UDP_TRACKER_WIRE_H
#define VANDREL_TRACKER_UDP_TRACKER_WIRE_H

#include <cstddef>
#include <cstdint>

namespace vandrel {

// The datagrams of the UDP tracker protocol: the connect and announce
// requests we send and the replies a tracker sends back. The writers put a
// whole request at out, which must have room for its size, and return that
// size; the reader is a pure function over the bytes received that never
// allocates and never throws. Integers are big-endian.
namespace udp_tracker_wire {

enum action_type : uint32_t { CONNECT = 0, ANNOUNCE = 1, ERROR = 3 };

// The connection id of every connect request.
constexpr uint64_t connect_magic = 0x41727101980;

constexpr size_t connect_size = 16;
constexpr size_t announce_size = 98;
constexpr size_t peer_size = 6;  // IPv4 address and port

// Bytes a reply needs at least, by its action.
constexpr size_t connect_reply_size = 16;
constexpr size_t announce_reply_size = 20;
constexpr size_t error_reply_size = 8;

struct Announce {
  uint64_t connection_id;
  uint32_t transaction;
  const char* info_hash;  // 20 bytes
  const char* peer_id;    // 20 bytes
  uint64_t downloaded;
  uint64_t left;
  uint64_t uploaded;
  uint32_t event;    // 0 none, 1 completed, 2 started, 3 stopped
  uint32_t address;  // IPv4, host order; 0 for the sender's
  uint32_t key;
  int32_t numwant;  // -1: the tracker's default
  uint16_t port;
};

size_t write_connect(uint8_t* out, uint32_t transaction);
size_t write_announce(uint8_t* out, const Announce& request);

// A reply, its fields by action: the connection id of a connect reply; the
// interval, counts and compact peers (whole 6-byte entries only) of an
// announce reply; the message text of an error reply. Pointers point into
// the bytes read.
struct Reply {
  uint32_t action = 0;
  uint32_t transaction = 0;
  uint64_t connection_id = 0;
  uint32_t interval = 0;
  uint32_t leechers = 0;
  uint32_t seeders = 0;
  const uint8_t* peers = nullptr;
  size_t peers_size = 0;  // bytes, a multiple of peer_size
  const char* message = nullptr;
  size_t message_size = 0;
};

// False when the bytes are shorter than their action needs or the action is
// none of the three.
bool read_reply(const uint8_t* data, size_t size, Reply* reply);

}  // namespace udp_tracker_wire

}  // namespace vandrel

#endif
