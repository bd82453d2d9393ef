/*
 * Runs one DHT announce at a time on behalf of a tracker list. send_state() clears out a running
 * announce, then passes this object to the router, whose callbacks move m_state from searching to
 * announcing and gather peers in m_peers. receive_success() or receive_failed() brings the state
 * back to idle and passes the outcome to m_parent, unless m_cancelling is set. The callbacks throw
 * when idle, so the state has to be busy before the router is called.
 */
#include "tracker/tracker_dht.h"

#include <algorithm>
#include <cstdio>

#include "core/manager.h"
#include "dht/dht_router.h"
#include "download/download_info.h"
#include "net/available_list.h"
#include "net/socket_address_compact.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

// Indexed by m_state in get_status(), so the order must match state_type.
const char* const TrackerDht::states[3] = {"Idle", "Searching", "Announcing"};

namespace {

DhtRouter*
router() {
  return manager->dht_manager()->router();
}

// Our own announce, as a node hands it back: the address we bind to or
// the one we give out, with our listening port.
bool
is_own_address(const ulex::socket_address& peer) {
  const ConnectionManager* connections = manager->connection_manager();
  if (peer.port() != connections->listen_port())
    return false;

  // Only IPv4 entries are compared; an own address of another family is skipped before it is
  // converted.
  for (const sockaddr* own : {connections->bind_address(), connections->local_address()})
    if (own->sa_family == AF_INET && ulex::socket_address::from_sockaddr(own).address() == peer.address())
      return true;

  return false;
}

}  // namespace

TrackerDht::TrackerDht(TrackerList* parent, const std::string& url) : Tracker(parent, url) {
  if (!manager->dht_manager()->is_valid())
    throw internal_error("Trying to add DHT tracker with no DHT manager.");
}

TrackerDht::~TrackerDht() noexcept(false) {
  if (is_busy() && manager->dht_manager()->is_valid())
    cancel(nullptr);
}

bool
TrackerDht::is_usable() const {
  return is_enabled() && manager->dht_manager()->is_active();
}

void
TrackerDht::get_status(char* buffer, int length) {
  if (!is_busy())
    throw internal_error("TrackerDht::get_status called while not busy.");

  if (length > 0)
    std::snprintf(buffer, size_t(length), "[%s: %d/%d nodes replied]", states[m_state], m_replied, m_contacted);
}

void
TrackerDht::send_state(int event) {
  if (m_parent == nullptr)
    throw internal_error("TrackerDht::send_state(...) does not have a valid m_parent.");

  if (is_busy()) {
    cancel(m_parent->info());

    if (is_busy())
      throw internal_error("TrackerDht::send_state cancel_announce did not cancel announce.");
  }

  if (event == DownloadInfo::STOPPED)
    return;

  // Busy from here on, even if the DHT turns out inactive: receive_failed() throws while idle.
  m_state = state_searching;
  m_replied = m_contacted = 0;

  if (!manager->dht_manager()->is_active())
    return receive_failed("DHT server not active.");

  // The announce may end, and report, before it returns.
  m_normalInterval = interval;
  m_minInterval = 0;
  router()->announce(m_parent->info(), this);
}

void
TrackerDht::close() {
  if (is_busy())
    cancel(m_parent->info());
}

// Doesn't touch m_state itself: the router has to end the announce through receive_success() or
// receive_failed(), which see m_cancelling and go idle without telling m_parent. The flag is reset
// on a throw too, or later results would be swallowed.
void
TrackerDht::cancel(DownloadInfo* info) {
  m_cancelling = true;
  try {
    router()->cancel_announce(info, this);
  } catch (...) {
    m_cancelling = false;
    throw;
  }
  m_cancelling = false;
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
      if (AvailableList::is_peer_address(address) && !is_own_address(address))
        m_peers.push_back(address);
    }
}

void
TrackerDht::receive_success() {
  check_busy("TrackerDht::receive_success called while not busy.");

  // The peers are moved out and the state is idle before m_parent is called, so a new request made
  // from within that call finds no announce to cancel and an empty m_peers.
  AddressList peers;
  peers.swap(m_peers);
  m_state = state_idle;
  if (m_cancelling)
    return;

  // Set before the list reads it to schedule the next request.
  m_normalInterval = peers.empty() ? m_retry : interval;
  // Doubles after the old value was used: empty searches in a row wait 60, 120, 240, 480, 960 and
  // then 1200 seconds. A cancelled search returns above and leaves the step as it was.
  m_retry = peers.empty() ? std::min(2 * m_retry, interval) : first_retry;
  m_parent->receive_success(this, &peers);
}

void
TrackerDht::receive_failed(const char* message) {
  check_busy("TrackerDht::receive_failed called while not busy.");

  // Peers collected before the failure are dropped, so they can't leak into the next search's
  // result.
  m_peers.clear();
  m_state = state_idle;
  if (!m_cancelling)
    m_parent->receive_failed(this, message);
}

void
TrackerDht::check_busy(const char* message) const {
  if (!is_busy())
    throw internal_error(message);
}

}  // namespace vandrel
