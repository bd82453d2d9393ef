#include "vandrel/peer_list.h"

#include <algorithm>
#include <memory>
#include <netinet/in.h>

#include "core/globals.h"
#include "core/manager.h"
#include "net/address_list.h"
#include "net/available_list.h"
#include "net/socket_address_key.h"
#include "vandrel/client_list.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// A host that had a handshake more recently than this is not offered again.
constexpr uint32_t handshake_interval = 600;
constexpr uint32_t cull_age = 86400;

uint32_t
now_seconds() {
  return uint32_t(cachedTime.seconds());
}

bool
is_recent(const PeerInfo* info) {
  return uint64_t(info->last_handshake()) + handshake_interval > now_seconds();
}

// Whether a recent attempt on the host holds back a dial of port. A host
// that never reached us nor we it may listen on several ports (peers behind
// one NAT), so a failed attempt holds back only the port it was made on.
bool
holds_back(const PeerInfo* info, uint16_t port) {
  return is_recent(info) && (info->last_connection() != 0 || info->is_incoming() || info->listen_port() == port);
}

}  // namespace

PeerList::PeerList() : m_available(std::make_unique<AvailableList>()) {}

// The multimap holds the records by plain pointer, as its iterators show
// them, so each is deleted here.
PeerList::~PeerList() noexcept(false) {
  base_type records;
  records.swap(*this);
  m_available.reset();

  for (const value_type& record : records)
    delete record.second;
}

PeerList::iterator
PeerList::find_host(const sockaddr* sa) {
  iterator itr = lower_bound(socket_address_key(sa));

  if (itr == end() || socket_address_less(sa, itr->first.c_sockaddr()))
    return end();

  return itr;
}

PeerInfo*
PeerList::create_record(const sockaddr* sa) {
  auto info = std::make_unique<PeerInfo>(sa);

  manager->client_list()->retrieve_unknown(&info->mutable_client_info());
  base_type::insert(value_type(socket_address_key(info->socket_address()), info.get()));
  return info.release();
}

PeerInfo*
PeerList::insert_address(const sockaddr* sa, int flags) {
  if (sa->sa_family != AF_INET || find_host(sa) != end())
    return nullptr;

  PeerInfo* info = create_record(sa);
  info->set_listen_port(info->address()->port());

  if ((flags & address_available) && info->listen_port() != 0)
    m_available->push_back(info->address());

  return info;
}

uint32_t
PeerList::insert_available(const AddressList* list, PeerInfo::source_type source) {
  m_available->reserve(m_available->size() + list->size() + 128);

  uint32_t offered = 0;

  for (const ulex::socket_address& address : *list) {
    if (!AvailableList::is_peer_address(address))
      continue;

    iterator itr = find_host(address.c_sockaddr());

    if (itr != end()) {
      PeerInfo* info = itr->second;

      // While connected, the record's port is the connection's.
      if (info->listen_port() == 0 && !info->is_connected())
        info->set_port(address.port());

      if (info->is_connected() || holds_back(info, address.port()))
        continue;
    }

    m_available->push_back(&address, source);
    offered++;
  }

  return offered;
}

uint32_t
PeerList::available_list_size() const {
  return m_available->size();
}

PeerInfo*
PeerList::connected(const sockaddr* sa, int flags) {
  if (sa->sa_family != AF_INET)
    return nullptr;

  const ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);
  iterator itr = find_host(sa);
  PeerInfo* info;
  bool held = false;

  if (itr == end()) {
    info = create_record(sa);

  } else {
    info = itr->second;

    if (info->is_connected()) {
      // The host is busy in a handshake on another port: keep this one for
      // later.
      if ((flags & connect_keep_handshakes) && info->is_handshake() && info->address()->port() != address.port())
        m_available->buffer()->push_back(address);

      return nullptr;
    }

    held = holds_back(info, address.port());
    info->set_port(address.port());
  }

  if ((flags & connect_filter_recent) && held)
    return nullptr;

  if (flags & connect_incoming) {
    info->set_flags(PeerInfo::flag_incoming);
  } else {
    info->set_listen_port(address.port());
    info->unset_flags(PeerInfo::flag_incoming);
  }

  info->set_flags(PeerInfo::flag_connected);
  info->set_last_handshake(now_seconds());
  return info;
}

void
PeerList::disconnected(PeerInfo* info, int flags) {
  std::pair<iterator, iterator> range = equal_range(socket_address_key(info->socket_address()));
  auto is_info = [info](const value_type& record) { return record.second == info; };
  iterator itr = std::find_if(range.first, range.second, is_info);

  if (itr != range.second)
    disconnected(itr, flags);
  else if (std::find_if(begin(), end(), is_info) != end())
    throw internal_error("PeerList::disconnected(...) itr == range.second, not in the range.");
  else
    throw internal_error("PeerList::disconnected(...) itr == range.second, doesn't exist.");
}

PeerList::iterator
PeerList::disconnected(iterator itr, int flags) {
  if (itr == end())
    throw internal_error("PeerList::disconnected(...) itr == end().");

  PeerInfo* info = itr->second;

  if (!info->is_connected())
    throw internal_error("PeerList::disconnected(...) !itr->is_connected().");

  info->unset_flags(PeerInfo::flag_connected);
  info->set_port(0);

  if (flags & disconnect_set_time)
    info->set_last_connection(now_seconds());

  return ++itr;
}

uint32_t
PeerList::cull_peers(int flags) {
  const uint32_t now = now_seconds();
  const uint32_t limit = (flags & cull_old) && now > cull_age ? now - cull_age : 0;
  uint32_t culled = 0;

  for (iterator itr = begin(); itr != end();) {
    PeerInfo* info = itr->second;

    // A blocked record is held by initial seeding and must never be deleted,
    // whatever the flags.
    if (info->is_connected() || info->transfer_counter() != 0 || info->is_blocked() ||
        info->last_connection() >= limit || ((flags & cull_keep_interesting) && info->failed_counter() != 0)) {
      ++itr;
      continue;
    }

    itr = base_type::erase(itr);
    delete info;
    culled++;
  }

  return culled;
}

}  // namespace vandrel
