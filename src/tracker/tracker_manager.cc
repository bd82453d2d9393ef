/*
 * Schedules announces with a single timer and reacts to their results. The send methods set the
 * focus and start a request through the TrackerList; its result returns to receive_success or
 * receive_failed, which queue the next announce before calling the download's slot. When the timer
 * fires, receive_timeout sends the list's current state again, so an event that failed is repeated
 * until a tracker accepts it. m_isRequesting separates extra requests from scheduled ones
 * throughout.
 */
#include "tracker/tracker_manager.h"

#include <algorithm>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_info.h"
#include "tracker/tracker_dht.h"
#include "tracker/tracker_http.h"
#include "tracker/tracker_udp.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

bool
has_prefix(const std::string& url, const char* prefix) {
  // A URL shorter than the prefix compares unequal instead of throwing, and the comparison is
  // case-sensitive.
  return url.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

TrackerManager::TrackerManager() : m_control(new TrackerList(this)) {
  m_taskTimeout.set_slot(ulex::mem_fn(this, &TrackerManager::receive_timeout));
}

TrackerManager::~TrackerManager() noexcept(false) {
  if (m_active)
    throw internal_error("TrackerManager::~TrackerManager() called but is_active() != false.");

  m_control->clear();
  delete m_control;
}

void
TrackerManager::insert(uint32_t group, const std::string& url) {
  // Inserting resets the list's focus, so the answer to a request in flight would no longer come
  // from the focused tracker and would be refused with an exception.
  if (m_control->has_active())
    throw internal_error("Tried to add tracker while a tracker is active.");

  Tracker* tracker;

  if (has_prefix(url, "http://") || has_prefix(url, "https://"))
    tracker = new TrackerHttp(m_control, url);
  else if (has_prefix(url, "udp://"))
    tracker = new TrackerUdp(m_control, url);
  else if (has_prefix(url, "dht://") && manager->dht_manager()->is_valid())
    tracker = new TrackerDht(m_control, url);
  else
    return;

  m_control->insert(group, tracker);
}

void
TrackerManager::close() {
  // The focus and the state survive a close; send_completed depends on that to carry on from the
  // current tracker.
  m_isRequesting = false;
  m_failedRequests = 0;

  m_control->close_all();
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
}

void
TrackerManager::send_start() {
  close();
  m_control->set_focus(m_control->begin());
  m_control->send_state(DownloadInfo::STARTED);
}

void
TrackerManager::send_stop() {
  close();
  // The remembered index may exceed a list that has since changed. The clamp turns index 3 with 2
  // trackers into the end, which is reported as a failure and not retried, since the state is
  // STOPPED.
  m_control->set_focus(m_control->begin() + std::min<uint32_t>(m_initialTracker, size()));
  m_control->send_state(DownloadInfo::STOPPED);
}

void
TrackerManager::send_completed() {
  close();
  m_control->send_state(DownloadInfo::COMPLETED);
}

void
TrackerManager::send_later() {
  if (m_control->has_active())
    return;

  if (m_control->state() == DownloadInfo::STOPPED)
    throw internal_error("TrackerManager::send_later() m_control->set() == DownloadInfo::STOPPED.");

  // The later time wins: at 1100, with the last connection at 1000 and a minimum interval of 600,
  // the announce waits until 1600.
  queue_timeout(std::max(cachedTime + ulex::timer::from_seconds(2), earliest_request()));
}

void
TrackerManager::manual_request(bool force) {
  if (!m_taskTimeout.is_queued())
    return;

  ulex::timer time = cachedTime + ulex::timer::from_seconds(2);

  if (!force)
    time = std::max(time, earliest_request());

  queue_timeout(time.round_seconds());
}

bool
TrackerManager::request_current() {
  // A scheduled success sets the count to 1, so two extra successes bring it to 3 and the next
  // call is refused.
  if (m_control->has_active() || m_numRequests >= max_requests)
    return false;

  m_isRequesting = true;
  manual_request(true);
  return true;
}

// With no group after the focused one the focus stays where it was: left
// at the end, it would give the next announce, a completed one included, no
// tracker to ask.
void
TrackerManager::request_next() {
  if (m_control->has_active())
    return;

  const TrackerList::iterator focus = m_control->focus();
  if (!m_control->focus_next_group()) {
    m_control->set_focus(focus);
    return;
  }

  m_isRequesting = true;
  // Starting from 0 gives the new group its own allowance, its first success counting 1.
  m_numRequests = 0;
  manual_request(true);
}

void
TrackerManager::receive_timeout() {
  if (m_control->has_active())
    throw internal_error("TrackerManager::receive_timeout() called but m_control->has_active() == true.");

  if (!m_active)
    return;

  m_control->send_state(m_control->state());
}

void
TrackerManager::receive_success(AddressList* list) {
  m_failedRequests = 0;

  if (m_control->state() != DownloadInfo::STOPPED && m_active) {
    // Has to run before the focus returns to the start and the state becomes NONE, or the
    // accepting tracker would be lost.
    if (m_control->state() == DownloadInfo::STARTED)
      m_initialTracker = focus_index();

    if (m_isRequesting) {
      m_numRequests++;
    } else {
      m_numRequests = 1;
      m_control->set_focus(m_control->begin());
    }

    m_control->set_state(DownloadInfo::NONE);
    m_isRequesting = false;

    // The interval is read after the focus has settled: an extra request uses the tracker that
    // answered, a scheduled one the first in the list.
    queue_timeout((cachedTime + ulex::timer::from_seconds(m_control->focus_normal_interval())).round_seconds());
  }

  m_slotSuccess(list);
}

void
TrackerManager::receive_failed(const std::string& message) {
  if (m_control->state() != DownloadInfo::STOPPED && m_active) {
    // The list has already moved the focus past the failed tracker, so the end means that none is
    // left in this pass.
    const bool at_end = m_control->focus() == m_control->end();
    uint32_t delay;

    if (m_isRequesting) {
      delay = at_end ? m_control->focus_normal_interval() : 20;

      if (at_end)
        m_isRequesting = false;

    } else {
      if (at_end) {
        m_failedRequests++;
        m_control->set_focus(m_control->begin());
      }

      // With two trackers, the first failure waits 20 seconds; the second ends the pass and waits
      // 40. The limit of 600 is reached after 29 passes, and the 64-bit arithmetic keeps a large
      // count from wrapping.
      delay = static_cast<uint32_t>(std::min<uint64_t>(20 + 20 * uint64_t(m_failedRequests), 600));
    }

    queue_timeout((cachedTime + ulex::timer::from_seconds(delay)).round_seconds());
  }

  m_slotFailed(message);
}

ulex::timer
TrackerManager::earliest_request() const {
  // Widened before the addition so that the sum cannot wrap at 32 bits.
  return ulex::timer::from_seconds(int64_t(m_control->time_last_connection()) + m_control->focus_min_interval());
}

void
TrackerManager::queue_timeout(ulex::timer time) {
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
  ulex::priority_queue_insert(&taskScheduler, &m_taskTimeout, time);
}

}  // namespace vandrel
