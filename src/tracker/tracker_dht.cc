/*
 * Runs a DHT announce as a tracker request. send_state() moves from idle to searching and hands
 * this object to the router, which calls back with phase, progress and peers until
 * receive_success() or receive_failed() ends the request. Peers gather in m_peers across replies
 * and reach the parent list only on success. The callbacks throw while idle, so a request has one
 * end at most.
 */
#include "tracker/tracker_dht.h"

#include <cstdio>

#include "core/manager.h"
#include "dht/dht_router.h"
#include "download/download_info.h"
#include "net/available_list.h"
#include "net/socket_address_compact.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

const char* const TrackerDht::states[3] = {"Idle", "Searching", "Announcing"};

namespace {

DhtRouter*
router() {
  return manager->dht_manager()->router();
}

}  // namespace

TrackerDht::TrackerDht(TrackerList* parent, const std::string& url) : Tracker(parent, url) {
  if (!manager->dht_manager()->is_valid())
    throw internal_error("Trying to add DHT tracker with no DHT manager.");
}

TrackerDht::~TrackerDht() noexcept(false) {
  // The router is touched only while the DHT manager is valid. As the destructor is
  // noexcept(false), an exception from the cancel can leave it instead of terminating the process.
  if (is_busy() && manager->dht_manager()->is_valid())
    router()->cancel_announce(nullptr, this);
}

bool
TrackerDht::is_usable() const {
  return is_enabled() && manager->dht_manager()->is_active();
}

void
TrackerDht::get_status(char* buffer, int length) {
  if (!is_busy())
    throw internal_error("TrackerDht::get_status called while not busy.");

  // m_state indexes the table, so states must keep the order of state_type. snprintf cuts the text
  // to length, terminator included.
  if (length > 0)
    std::snprintf(buffer, size_t(length), "[%s: %d/%d nodes replied]", states[m_state], m_replied, m_contacted);
}

void
TrackerDht::send_state(int event) {
  if (m_parent == nullptr)
    throw internal_error("TrackerDht::send_state(...) does not have a valid m_parent.");

  if (is_busy()) {
    router()->cancel_announce(m_parent->info(), this);

    // Only receive_success() and receive_failed() set the state back to idle, so the cancel must
    // have called one of them before it returned.
    if (is_busy())
      throw internal_error("TrackerDht::send_state cancel_announce did not cancel announce.");
  }

  if (event == DownloadInfo::STOPPED)
    return;

  // Busy must be set before the active check below, because receive_failed() throws while idle.
  m_state = state_searching;
  m_replied = m_contacted = 0;

  if (!manager->dht_manager()->is_active())
    return receive_failed("DHT server not active.");

  // The announce may end, and report, before it returns.
  m_normalInterval = 1200;
  m_minInterval = 0;
  router()->announce(m_parent->info(), this);
}

void
TrackerDht::close() {
  if (is_busy())
    router()->cancel_announce(m_parent->info(), this);
}

void
TrackerDht::receive_announcing() {
  check_busy("TrackerDht::receive_announcing called while not busy.");
  m_state = state_announcing;
}

void
TrackerDht::receive_progress(int replied, int contacted) {
  check_busy("TrackerDht::receive_status called while not busy.");
  m_replied = replied;
  m_contacted = contacted;
}

void
TrackerDht::receive_peers(const std::vector<std::string>& values) {
  check_busy("TrackerDht::receive_peers called while not busy.");

  for (const std::string& value : values)
    for (const SocketAddressCompact& peer : compact_list_read(value)) {
      const ulex::socket_address address = peer.to_socket_address();
      if (AvailableList::is_peer_address(address))
        m_peers.push_back(address);
    }
}

void
TrackerDht::receive_success() {
  check_busy("TrackerDht::receive_success called while not busy.");

  // The peers are moved out and the state is idle before the list is told, so its handler can
  // start a new request that begins with an empty m_peers.
  AddressList peers;
  peers.swap(m_peers);
  m_state = state_idle;
  m_parent->receive_success(this, &peers);
}

void
TrackerDht::receive_failed(const char* message) {
  check_busy("TrackerDht::receive_failed called while not busy.");

  m_peers.clear();
  m_state = state_idle;
  m_parent->receive_failed(this, message);
}

void
TrackerDht::check_busy(const char* message) const {
  if (!is_busy())
    throw internal_error(message);
}

}  // namespace vandrel
