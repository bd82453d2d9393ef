#ifndef VANDREL_DHT_DHT_TRACKER_H
#define VANDREL_DHT_DHT_TRACKER_H

#include <cstdint>
#include <vector>

#include "net/socket_address_compact.h"

namespace vandrel {

class Object;

// The peers other nodes announced for one info hash: at most max_size
// compact entries, one per IPv4 address, none with port 0, each with the
// time of its last announce (seconds of cachedTime).
class DhtTracker {
public:
  static constexpr unsigned int max_size = 128;
  static constexpr unsigned int max_peers_returned = 32;

  DhtTracker() = default;
  DhtTracker(const DhtTracker&) = delete;
  DhtTracker& operator=(const DhtTracker&) = delete;

  bool empty() const { return m_peers.empty(); }
  size_t size() const { return m_peers.size(); }

  // Records an announce of address (IPv4, network byte order) with the low
  // 16 bits of port: a known address gets the new port and now; when full
  // the oldest entry (the first of equal ones) is replaced; port 0 and
  // addresses that are no peer's (0.0.0.0, broadcast, multicast) are
  // ignored. Returns true when an entry was added (not refreshed or
  // replaced).
  bool add_peer(uint32_t address, int port);

  // A list Object of up to max_count 6-byte strings: every entry when there
  // are no more, else one of ceil(n / max_count) evenly spaced windows of
  // max_count consecutive entries, chosen at random.
  Object get_peers(unsigned int max_count = max_peers_returned) const;
  // The same entries as strings, for the reply writer.
  std::vector<std::string> get_peer_strings(unsigned int max_count = max_peers_returned) const;

  // Removes the entries last announced before now - max_age, keeping the
  // order of the rest. Returns how many went.
  size_t prune(uint32_t max_age);

  // Removes the entry with the smallest last seen (the first of equal
  // ones); nothing when empty. For the store's overall limit.
  void remove_oldest();
  // The smallest last seen; 0 when empty.
  uint32_t oldest_seen() const;

private:
  std::vector<SocketAddressCompact> m_peers;
  std::vector<uint32_t> m_lastSeen;  // parallel to m_peers
};

}  // namespace vandrel

#endif
