#ifndef VANDREL_PROTOCOL_EXTENSION_WIRE_H
#define VANDREL_PROTOCOL_EXTENSION_WIRE_H

#include <cstdint>
#include <string>

namespace vandrel {

class Object;

// The payloads of the extension protocol (peer message 20): the extension
// handshake, the toggle that turns one extension on or off, and ut_pex.
// The writers return the bencoded bytes; the readers take a parsed
// dictionary and ignore keys that are missing or of the wrong type, so
// that only a payload that is not a dictionary at all breaks the protocol.
namespace extension_wire {

// Largest extension payload accepted.
constexpr uint32_t max_message_length = 16384;
// The requests we queue for a peer, as our handshake says.
constexpr uint32_t local_queue_length = 2048;

// What our extension handshake says.
struct LocalHandshake {
  bool encryption_allowed = false;   // "e" present: we take encrypted handshakes
  bool encryption_required = false;  // "e" is 1
  bool ut_pex = false;               // "m" gives ut_pex id 1, else 0
  uint16_t port = 0;                 // "p"
};

// The dictionary with "e" (when allowed), "m", "p", "reqq" and "v" (the
// library's name and version).
std::string write_handshake(const LocalHandshake& local);

// "d1:md6:ut_pexi1eee" to enable ut_pex as id, "...i0eee" to disable it.
std::string write_toggle(const std::string& key, int id);

// "d5:added<compact>7:dropped<compact>e" over compact peer lists; empty
// when both are.
std::string write_ut_pex(const std::string& added, const std::string& dropped);

// What a peer's extension handshake says.
struct PeerHandshake {
  bool knows_ut_pex = false;  // "m" holds an integer "ut_pex"
  uint8_t ut_pex_id = 0;      // its low byte; 0: the peer has it off
  uint16_t port = 0;          // "p", 0 when absent or 0
  bool has_queue_length = false;
  uint32_t queue_length = 0;  // "reqq", when an integer from 0 to 2^32 - 1
};

PeerHandshake read_handshake(const Object& root);

// The compact entries of "added", empty when there are none.
std::string read_ut_pex_added(const Object& root);

}  // namespace extension_wire

}  // namespace vandrel

#endif
