#ifndef VANDREL_DHT_DHT_NODE_H
#define VANDREL_DHT_DHT_NODE_H

#include <cstdint>
#include <string>

#include "ulex/socket_address.h"
#include "vandrel/hash_string.h"

namespace vandrel {

class DhtBucket;
class Object;

// A remote DHT node as the routing table (and a search, for its own copies)
// knows it: its id, its IPv4 address and UDP port, and its health. A node is
// good when it replied within good_seconds, bad after more than max_inactive
// consecutive queries without answer. Times are seconds of cachedTime.
class DhtNode {
public:
  static constexpr uint32_t good_seconds = 900;
  static constexpr uint32_t max_inactive = 4;   // bad above this
  static constexpr uint32_t compact_size = 26;  // id, address, port

  // Throws resource_error "Address not af_inet" unless sa is AF_INET.
  DhtNode(const HashString& id, const sockaddr* sa);
  // From a DHT cache entry ("i", "p", "t"): good when now - "t" <
  // good_seconds. Throws bencode_error for a missing key or a value that
  // is not an integer.
  DhtNode(const std::string& id, const Object& cache);

  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  const HashString& id() const { return m_id; }
  const ulex::socket_address* address() const { return &m_socketAddress; }
  void set_address(const sockaddr* sa) { m_socketAddress = ulex::socket_address::from_sockaddr(sa); }

  uint32_t last_seen() const { return m_lastSeen; }  // 0: never replied
  void set_last_seen(uint32_t seconds) { m_lastSeen = seconds; }
  // A search keeps its query marker here: 1 while a query is out.
  bool is_pinged() const { return m_lastSeen == 1; }
  void set_pinged(bool pinged) { m_lastSeen = pinged ? 1 : 0; }

  bool is_good() const { return m_good; }
  bool is_bad() const { return m_inactive > max_inactive; }
  uint32_t inactive_count() const { return m_inactive; }

  // Good, inactive count 0, last seen now.
  void replied();
  // One more query without answer; bad (and not good) from the fifth on.
  void inactive();
  // Good from now on / not good, without touching the other fields.
  void set_good() { m_good = true; }
  void set_good(bool good) { m_good = good; }
  // Bad at once: inactive count max_inactive + 1, not good.
  void set_bad();

  DhtBucket* bucket() const { return m_bucket; }
  void set_bucket(DhtBucket* bucket) { m_bucket = bucket; }

  // The bucket's begin <= id <= the bucket's end.
  bool is_in_range(const DhtBucket* bucket) const;

  // Writes the 26-byte compact form (id, IPv4 address, port, network order)
  // at buffer and returns the position after it.
  char* store_compact(char* buffer) const;
  // Fills container, a dictionary, with this node's cache entry ("i" the
  // address in host order, "p" the port, "t" last seen) and returns it.
  Object* store_cache(Object* container) const;

protected:
  HashString m_id;
  ulex::socket_address m_socketAddress;
  uint32_t m_lastSeen = 0;
  bool m_good = false;
  uint32_t m_inactive = 0;
  DhtBucket* m_bucket = nullptr;
};

}  // namespace vandrel

#endif
