/*
 * Asks trackers one at a time through the focus, an iterator to the tracker whose turn it is.
 * send_state closes the focused request, looks for a usable tracker from there on and starts its
 * request. The tracker reports back through receive_success or receive_failed, which verify the
 * sender and pass the result to the TrackerManager. The list owns its trackers and keeps them
 * sorted by group, which the group searches rely on.
 */
#include "vandrel/tracker_list.h"

#include <algorithm>
#include <cstdlib>

#include "core/globals.h"
#include "download/download_info.h"
#include "net/address_list.h"
#include "tracker/tracker_manager.h"
#include "vandrel/exceptions.h"

namespace vandrel {

TrackerList::TrackerList(TrackerManager* manager)
    : m_manager(manager),
      m_state(DownloadInfo::STOPPED),
      m_focus(end()) {}

TrackerList::~TrackerList() {
  clear();
}

uint32_t
TrackerList::time_next_connection() const {
  const ulex::priority_item& task = m_manager->task_timeout();

  // An overdue announce yields 0, which also keeps the unsigned result from wrapping.
  if (!task.is_queued() || task.time() <= cachedTime)
    return 0;

  return static_cast<uint32_t>((task.time() - cachedTime).seconds());
}

bool
TrackerList::has_active() const {
  return m_focus != end() && (*m_focus)->is_busy();
}

bool
TrackerList::has_usable() const {
  return find_usable(begin()) != end();
}

TrackerList::iterator
TrackerList::find_usable(iterator itr) {
  return std::find_if(itr, end(), [](const Tracker* t) { return t->is_usable(); });
}

TrackerList::const_iterator
TrackerList::find_usable(const_iterator itr) const {
  return std::find_if(itr, end(), [](const Tracker* t) { return t->is_usable(); });
}

// A missing group number lands on the next higher group: with groups 0, 0, 2, asking for 1 gives
// the third tracker. begin_group(g + 1) therefore serves as the end of group g.
TrackerList::iterator
TrackerList::begin_group(uint32_t group) {
  return std::find_if(begin(), end(), [group](const Tracker* t) { return t->group() >= group; });
}

TrackerList::const_iterator
TrackerList::begin_group(uint32_t group) const {
  return std::find_if(begin(), end(), [group](const Tracker* t) { return t->group() >= group; });
}

bool
TrackerList::focus_next_group() {
  if (m_focus == end())
    return false;

  m_focus = begin_group((*m_focus)->group() + 1);
  return m_focus != end();
}

uint32_t
TrackerList::focus_normal_interval() const {
  const_iterator itr = m_focus != end() ? const_iterator(m_focus) : find_usable(begin());

  return itr != end() ? (*itr)->normal_interval() : 1800;
}

TrackerList::iterator
TrackerList::insert(uint32_t group, Tracker* tracker) {
  tracker->m_group = group;

  // Going in before the next higher group keeps the order and makes the tracker last in its own.
  // The insertion can invalidate iterators, so the focus is set anew.
  iterator itr = base_type::insert(begin_group(group + 1), tracker);
  m_focus = begin();
  return itr;
}

TrackerList::iterator
TrackerList::promote(iterator itr) {
  if (begin_group((*itr)->group()) == end())
    throw internal_error("vandrel::TrackerList::promote(...) Could not find beginning of group.");

  return itr;
}

void
TrackerList::cycle_group(uint32_t group) {
  iterator first = begin_group(group);

  if (first == end() || (*first)->group() != group)
    return;

  // Remembered by pointer, because the rotation moves trackers under the iterator: A, B, C becomes
  // B, C, A, and a focus on A must end up in third place.
  Tracker* focused = m_focus != end() ? *m_focus : nullptr;

  std::rotate(first, first + 1, begin_group(group + 1));

  m_focus = focused != nullptr ? std::find(begin(), end(), focused) : end();
}

void
TrackerList::randomize_group_entries() {
  for (iterator first = begin(); first != end();) {
    iterator last = begin_group((*first)->group() + 1);

    // A Fisher-Yates shuffle within the group: the entry at offset 2 swaps with offset 0, 1 or 2.
    for (iterator i = first + 1; i < last; ++i)
      std::iter_swap(i, first + std::rand() % ((i - first) + 1));

    first = last;
  }
}

void
TrackerList::send_state(int event) {
  if (m_focus != end())
    (*m_focus)->close();

  m_state = event;
  // The search includes the focused tracker itself and does not wrap, so reaching the end means
  // this pass is over.
  m_focus = find_usable(m_focus);

  if (m_focus == end()) {
    m_lastAnswered = nullptr;
    m_manager->receive_failed("Tried all trackers.");
    return;
  }

  (*m_focus)->send_state(m_state);
}

void
TrackerList::close_all() {
  for (Tracker* tracker : *this)
    tracker->close();
}

void
TrackerList::clear() {
  for (Tracker* tracker : *this)
    delete tracker;

  base_type::clear();
  m_focus = end();
  m_lastAnswered = nullptr;
}

// Accepts a result only from the focused tracker and only once it is idle, so a tracker must close
// its request before reporting.
TrackerList::iterator
TrackerList::check_receiver(Tracker* tracker, const char* message) {
  iterator itr = std::find(begin(), end(), tracker);

  if (itr == end() || itr != m_focus || tracker->is_busy())
    throw internal_error(message);

  return itr;
}

void
TrackerList::receive_success(Tracker* tracker, AddressList* list) {
  iterator itr = check_receiver(tracker, "TrackerList::receive_success(...) called but the iterator is invalid.");

  promote(itr);

  list->sort();
  list->unique();
  tracker->m_latestSumPeers = uint32_t(list->size());

  m_timeLastConnection = static_cast<uint32_t>(cachedTime.seconds());
  m_lastAnswered = tracker;
  m_manager->receive_success(list);
}

void
TrackerList::receive_failed(Tracker* tracker, const std::string& message) {
  check_receiver(tracker, "TrackerList::receive_failed(...) called but the iterator is invalid.");

  // Advancing first lets the manager see whether the list is used up, and makes the next
  // send_state begin at the following tracker.
  ++m_focus;
  m_lastAnswered = tracker;
  m_manager->receive_failed(message);
}

void
TrackerList::manual_request(bool force) {
  m_manager->manual_request(force);
}

void
TrackerList::manual_cancel() {
  m_manager->close();
}

void
TrackerList::send_completed() {
  m_manager->send_completed();
}

}  // namespace vandrel
