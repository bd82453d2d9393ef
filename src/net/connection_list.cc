/*
 * Holds a download's live peer connections, from the insert that builds and announces each one to
 * the erase that announces its end and deletes it. The size, checked against the maximum, decides
 * whether the download accepts new peers, so adding and erasing both refresh that flag. Position
 * in the list means nothing lasting: erasing, partitioning and sorting all move elements, so an
 * iterator kept across these calls may point at another peer.
 */
#include "vandrel/connection_list.h"

#include <algorithm>
#include <cstring>

#include "bandwidth/choke_manager.h"
#include "core/globals.h"
#include "download/download_main.h"
#include "net/address_list.h"
#include "protocol/encryption_info.h"
#include "protocol/peer_connection_base.h"
#include "ulex/socket_address.h"
#include "vandrel/bitfield.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"

namespace vandrel {

namespace {

constexpr uint32_t max_size_limit = 1 << 16;

// The exact order of the connections' addresses: address, then port.
bool
connection_list_less(const Peer* a, const Peer* b) {
  return *a->peer_info()->address() < *b->peer_info()->address();
}

// Nothing passes either way, nor will: we want nothing from the peer, and
// it either wants nothing from us or holds an upload slot it leaves unused;
// and the connection is old enough to have shown it.
bool
is_idle(Peer* peer, uint32_t now) {
  PeerConnectionBase* pc = peer->m_ptr();
  const bool wants = peer->is_down_interested() && !(pc->upload_choke()->unchoked() && upload_idle(pc));

  // The age is unsigned, so it relies on last_connection() not lying in the future;
  // insert_connection() stamps it from the same clock.
  return !peer->is_up_interested() && !wants &&
         now - peer->peer_info()->last_connection() >= ConnectionList::idle_seconds;
}

}  // namespace

void
ConnectionList::clear() {
  for (Peer* peer : *this)
    delete peer;

  base_type::clear();
}

void
ConnectionList::set_min_size(uint32_t n) {
  if (n > max_size_limit)
    throw input_error("Min peer connections must be between 0 and 2^16.");

  m_minSize = n;
}

void
ConnectionList::set_max_size(uint32_t n) {
  if (n > max_size_limit)
    throw input_error("Max peer connections must be between 0 and 2^16.");

  // Zero means no limit: it becomes 4294967295, which the size checks never reach in practice.
  // Lowering the maximum closes nothing here, it only stops further inserts.
  m_maxSize = n != 0 ? n : ~uint32_t();
  update_accepting();
  m_download->upload_choke_manager()->balance();
}

PeerConnectionBase*
ConnectionList::insert(PeerInfo* peer_info, const SocketFd& fd, Bitfield* bitfield, EncryptionInfo* encryption,
                       ProtocolExtension* extensions) {
  // A full list makes room by dropping one idle connection; null comes back only when none is
  // idle.
  if (size() >= m_maxSize && !erase_idle())
    return nullptr;

  PeerConnectionBase* connection =
    bitfield != nullptr && !m_slotNewConnection.empty() ? m_slotNewConnection(encryption->is_encrypted()) : nullptr;

  if (connection == nullptr)
    throw internal_error("ConnectionList::insert(...) received a NULL pointer.");

  peer_info->set_connection(connection);
  connection->initialize(m_download, peer_info, fd, bitfield, encryption, extensions);
  insert_connection(connection);
  return connection;
}

void
ConnectionList::insert_connection(Peer* peer) {
  // Stamped before the peer joins the list, so that erase_idle() cannot take a new connection for
  // an old one.
  peer->peer_info()->set_last_connection(uint32_t(cachedTime.seconds()));

  base_type::push_back(peer);
  update_accepting();
  m_signalConnected.emit(peer);
}

// Constant time: the last element fills the gap. The peer leaves the list before the signal, so
// handlers see the reduced size, yet it is deleted only at the end because handlers and cleanup()
// still use it.
void
ConnectionList::erase(iterator pos, int) {
  if (pos < begin() || pos >= end())
    throw internal_error("ConnectionList::erase(...) iterator out or range.");

  Peer* peer = *pos;
  PeerInfo* info = peer->peer_info();

  *pos = back();
  pop_back();
  update_accepting();

  m_signalDisconnected.emit(peer);
  peer->cleanup();

  info->set_connection(nullptr);
  m_download->peer_list()->disconnected(info, PeerList::disconnect_set_time);

  delete peer;
}

void
ConnectionList::erase(Peer* peer, int flags) {
  // An absent peer gives end(), which the iterator overload rejects with internal_error; the
  // PeerInfo overload ignores an absent one.
  erase(std::find(begin(), end(), peer), flags);
}

void
ConnectionList::erase(PeerInfo* info, int flags) {
  iterator itr = std::find_if(begin(), end(), [info](Peer* peer) { return peer->peer_info() == info; });

  if (itr != end())
    erase(itr, flags);
}

void
ConnectionList::erase_remaining(iterator first, int flags) {
  // Kept as a count because every erase shrinks the vector. Working from the back leaves the first
  // elements untouched: with 5 peers and first at index 2, indices 4, 3 and 2 go.
  const size_type keep = first - begin();

  while (size() > keep)
    erase(end() - 1, flags);

  update_accepting();
}

void
ConnectionList::erase_seeders() {
  iterator seeders = std::partition(begin(), end(), [](Peer* peer) { return !peer->bitfield()->is_all_set(); });

  erase_remaining(seeders, 0);
}

bool
ConnectionList::erase_idle() {
  const uint32_t now = uint32_t(cachedTime.seconds());
  iterator oldest = end();

  for (iterator itr = begin(); itr != end(); ++itr)
    if (is_idle(*itr, now) &&
        (oldest == end() || (*itr)->peer_info()->last_connection() < (*oldest)->peer_info()->last_connection()))
      oldest = itr;

  if (oldest == end())
    return false;

  erase(oldest, 0);
  return true;
}

ConnectionList::iterator
ConnectionList::find(const char* id) {
  return std::find_if(begin(), end(), [id](Peer* peer) {
    // Compares raw bytes, so id must hold size_data of them and needs no terminator.
    return std::memcmp(peer->peer_info()->id().data(), id, HashString::size_data) == 0;
  });
}

ConnectionList::iterator
ConnectionList::find(const sockaddr* sa) {
  const ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);

  return std::find_if(begin(), end(), [&address](Peer* peer) { return *peer->peer_info()->address() == address; });
}

// One merge pass, which requires the list to be sorted by address, then port. With connections B,
// D and list A, B, C, it leaves A, C; an unsorted list could keep addresses already connected.
void
ConnectionList::set_difference(AddressList* list) {
  std::sort(begin(), end(), connection_list_less);

  iterator connection = begin();

  for (AddressList::iterator itr = list->begin(); itr != list->end();) {
    while (connection != end() && *(*connection)->peer_info()->address() < *itr)
      ++connection;

    if (connection != end() && *(*connection)->peer_info()->address() == *itr)
      itr = list->erase(itr);
    else
      ++itr;
  }
}

void
ConnectionList::update_accepting() {
  m_download->info()->set_accepting_new_peers(size() < m_maxSize);
}

}  // namespace vandrel
