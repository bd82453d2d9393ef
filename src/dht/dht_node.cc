/*
 * Keeps the health record of one remote node and converts it to and from its stored forms. A
 * record starts from an address or a cache entry; replied(), inactive() and set_bad() then move
 * the failure count and the good flag together, so a node past the limit is not good until it
 * replies.
 */
#include "dht/dht_node.h"

#include <cstring>

#include "core/globals.h"
#include "dht/dht_bucket.h"
#include "net/socket_address_compact.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"

namespace vandrel {

namespace {

bool
is_good_at(int64_t last_seen) {
  // The difference is signed: seen at 100, a node is good at 999 (899) and no longer at 1000
  // (900).
  return cachedTime.seconds() - last_seen < DhtNode::good_seconds;
}

}  // namespace

DhtNode::DhtNode(const HashString& id, const sockaddr* sa) : m_id(id) {
  if (sa->sa_family != AF_INET)
    throw resource_error("Address not af_inet");

  m_socketAddress = ulex::socket_address::from_sockaddr(sa);
}

DhtNode::DhtNode(const std::string& id, const Object& cache) : m_id(HashString::from_string(id)) {
  const Object::value_type address = cache.get_key_value("i");
  const Object::value_type port = cache.get_key_value("p");
  const Object::value_type last_seen = cache.get_key_value("t");

  m_socketAddress = ulex::socket_address::make_inet(uint32_t(address), uint16_t(port));
  m_lastSeen = uint32_t(last_seen);
  // The failure count stays 0, so a stale cached node is neither good nor bad until queries to it
  // fail.
  m_good = is_good_at(m_lastSeen);
}

void
DhtNode::replied() {
  m_inactive = 0;
  m_good = true;
  m_lastSeen = uint32_t(cachedTime.seconds());
}

void
DhtNode::inactive() {
  if (++m_inactive > max_inactive)
    m_good = false;
}

void
DhtNode::set_bad() {
  m_inactive = max_inactive + 1;
  m_good = false;
}

bool
DhtNode::is_in_range(const DhtBucket* bucket) const {
  return bucket->is_in_range(m_id);
}

char*
DhtNode::store_compact(char* buffer) const {
  const SocketAddressCompact compact(m_socketAddress);

  std::memcpy(buffer, m_id.data(), HashString::size_data);
  std::memcpy(buffer + HashString::size_data, compact.data(), SocketAddressCompact::size_bytes);
  return buffer + compact_size;
}

Object*
DhtNode::store_cache(Object* container) const {
  container->insert_key("i", Object::value_type(m_socketAddress.address()));
  container->insert_key("p", Object::value_type(m_socketAddress.port()));
  container->insert_key("t", Object::value_type(m_lastSeen));
  return container;
}

}  // namespace vandrel
