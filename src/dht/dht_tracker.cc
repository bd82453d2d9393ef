/*
 * Keeps the announced peers of one info hash in two parallel vectors, compact address and time of
 * last announce, and hands out a bounded slice of them. Index i must name the same peer in both,
 * so each change to one vector is repeated at the same index in the other. Finding a known address
 * or the oldest entry is a linear scan, which the max_size cap keeps short.
 */
#include "dht/dht_tracker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>

#include "core/globals.h"
#include "net/available_list.h"
#include "vandrel/object.h"

namespace vandrel {

namespace {

uint32_t
now() {
  return uint32_t(cachedTime.seconds());
}

// The first of max_count consecutive entries out of size: one of
// ceil(size / max_count) evenly spaced windows, the last ending at the end.
// Requires 0 < max_count < size.
size_t
window_start(size_t size, size_t max_count) {
  // Rounding up gives at least 2 windows, so the divisor below is not 0. With size 100 and
  // max_count 32 there are 4, starting at 0, 22, 45 and 68; they overlap so that none comes out
  // short.
  const size_t windows = (size + max_count - 1) / max_count;
  const size_t chosen = size_t(::random()) % windows;

  return chosen * (size - max_count) / (windows - 1);
}

// The entry last seen longest ago, the first of equal ones.
size_t
oldest_index(const std::vector<uint32_t>& last_seen) {
  return std::min_element(last_seen.begin(), last_seen.end()) - last_seen.begin();
}

}  // namespace

bool
DhtTracker::add_peer(uint32_t address, int port) {
  // The cast comes before the check below, so a port of 65536 is judged as port 0.
  const SocketAddressCompact entry(ntohl(address), uint16_t(port));

  if (!AvailableList::is_peer_address(entry.to_socket_address()))
    return false;

  auto same_address = [&entry](const SocketAddressCompact& peer) { return peer.address() == entry.address(); };
  auto known = std::find_if(m_peers.begin(), m_peers.end(), same_address);

  if (known == m_peers.end() && m_peers.size() < max_size) {
    m_peers.push_back(entry);
    m_lastSeen.push_back(now());
    return true;
  }

  // From here the size stays the same: a known address is refreshed in place, and otherwise the
  // list is full, hence not empty, as oldest_index needs.
  const size_t index = known != m_peers.end() ? size_t(known - m_peers.begin()) : oldest_index(m_lastSeen);
  m_peers[index] = entry;
  m_lastSeen[index] = now();
  return false;
}

std::vector<std::string>
DhtTracker::get_peer_strings(unsigned int max_count) const {
  size_t first = 0;
  size_t count = std::min<size_t>(max_count, m_peers.size());

  if (count != 0 && count < m_peers.size())
    first = window_start(m_peers.size(), count);

  std::vector<std::string> result;
  result.reserve(count);

  for (size_t i = first; i != first + count; ++i)
    result.emplace_back(m_peers[i].data(), SocketAddressCompact::size_bytes);

  return result;
}

Object
DhtTracker::get_peers(unsigned int max_count) const {
  Object result = Object::create_list();

  for (std::string& peer : get_peer_strings(max_count))
    result.as_list().emplace_back(std::move(peer));

  return result;
}

size_t
DhtTracker::prune(uint32_t max_age) {
  // Clamped at 0 because the unsigned subtraction would wrap to a huge limit and remove nearly
  // everything: at time 1000 a max_age of 1800 gives 0 and keeps all.
  const uint32_t limit = now() > max_age ? now() - max_age : 0;
  size_t kept = 0;

  for (size_t i = 0; i != m_peers.size(); ++i) {
    if (m_lastSeen[i] < limit)
      continue;

    // Since kept never passes i, this overwrites no entry that is still to be read.
    m_peers[kept] = m_peers[i];
    m_lastSeen[kept] = m_lastSeen[i];
    kept++;
  }

  const size_t removed = m_peers.size() - kept;
  m_peers.resize(kept);
  m_lastSeen.resize(kept);
  return removed;
}

void
DhtTracker::remove_oldest() {
  if (empty())
    return;

  const size_t index = oldest_index(m_lastSeen);
  m_peers.erase(m_peers.begin() + index);
  m_lastSeen.erase(m_lastSeen.begin() + index);
}

uint32_t
DhtTracker::oldest_seen() const {
  return empty() ? 0 : m_lastSeen[oldest_index(m_lastSeen)];
}

}  // namespace vandrel
