#ifndef VANDREL_TRACKER_TRACKER_MANAGER_H
#define VANDREL_TRACKER_TRACKER_MANAGER_H

#include <cstdint>
#include <sigc++/slot.h>
#include <string>

#include "ulex/priority_queue.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

class AddressList;
class DownloadInfo;

// Decides when a download announces and hands the results to it. A
// scheduled announce walks the list tracker by tracker until one accepts
// it, waiting 20 s × (1 + full passes failed so far), at most 600 s, after
// each failure; the first success switches to regular updates every normal
// interval from the first tracker of the list. Extra requests for more
// peers (request_current, request_next) are counted apart. The owner calls
// close() before destroying it.
class TrackerManager {
public:
  typedef sigc::slot<void, AddressList*> slot_address_list;
  typedef sigc::slot<void, const std::string&> slot_string;

  static constexpr uint32_t max_requests = 3;

  TrackerManager();
  // Throws internal_error "TrackerManager::~TrackerManager() called but
  // is_active() != false." while active; deletes the trackers.
  ~TrackerManager() noexcept(false);
  TrackerManager(const TrackerManager&) = delete;
  TrackerManager& operator=(const TrackerManager&) = delete;

  TrackerList* container() { return m_control; }
  const TrackerList* container() const { return m_control; }

  uint32_t size() const { return m_control->size(); }
  Tracker* get(uint32_t index) { return (*m_control)[index]; }
  // The focus as an index; size() for none.
  uint32_t focus_index() const { return m_control->focus() - m_control->begin(); }
  // The last tracker's group plus one; 0 when empty.
  uint32_t group_size() const { return m_control->empty() ? 0 : m_control->back()->group() + 1; }

  DownloadInfo* info() { return m_control->info(); }
  const DownloadInfo* info() const { return container()->info(); }
  void set_info(DownloadInfo* info) { m_control->set_info(info); }

  // A request is in flight.
  bool is_busy() const { return m_control->has_active(); }
  // The download is started.
  bool is_active() const { return m_active; }
  void set_active(bool active) { m_active = active; }

  // Creates a tracker of the kind the URL's scheme names and adds it last
  // to group: "http://" and "https://" are HTTP trackers, "udp://" UDP
  // trackers, "dht://" the DHT (dropped while the DHT is not initialized);
  // any other URL is dropped. Throws internal_error "Tried
  // to add tracker while a tracker is active." while a request is in
  // flight, and what Http::call_factory throws.
  void insert(uint32_t group, const std::string& url);

  // Shuffles each group; rotates one group by one place.
  void randomize() { m_control->randomize_group_entries(); }
  void cycle_group(uint32_t group) { m_control->cycle_group(group); }

  // Announce STARTED from the first tracker on; STOPPED from the tracker
  // that accepted the last STARTED on; COMPLETED from the focus on.
  void send_start();
  void send_stop();
  void send_completed();
  // Sends the current state in about 2 seconds instead of now; nothing
  // while a request is in flight. Throws internal_error
  // "TrackerManager::send_later() m_control->set() == DownloadInfo::STOPPED."
  // when the state is STOPPED.
  void send_later();
  // Abandons the request in flight and the waiting announce; forgets
  // failures and extra requests.
  void close();

  // Brings the waiting announce forward to 2 seconds from now (without
  // force, not before the minimum interval since the last connection).
  // Nothing when no announce waits.
  void manual_request(bool force);
  // An extra request to the current tracker; false while a request is in
  // flight or max_requests successes were had since the scheduled one.
  bool request_current();
  // An extra request to the next group, when there is one and nothing is
  // in flight.
  void request_next();

  // The scheduled announce is due. Throws internal_error
  // "TrackerManager::receive_timeout() called but m_control->has_active()
  // == true." while a request is in flight.
  void receive_timeout();
  // The results of the focused tracker's request, from the list.
  void receive_success(AddressList* list);
  void receive_failed(const std::string& message);

  // The download's handlers of the results; called also when stopped.
  slot_address_list& slot_success() { return m_slotSuccess; }
  slot_string& slot_failed() { return m_slotFailed; }

  // Queued while the next announce waits.
  const ulex::priority_item& task_timeout() const { return m_taskTimeout; }

private:
  // The last connection plus the minimum interval.
  ulex::timer earliest_request() const;
  // Queues the announce at time, replacing any waiting one.
  void queue_timeout(ulex::timer time);

  TrackerList* m_control;
  bool m_active = false;
  bool m_isRequesting = false;    // the pending request is an extra one
  uint32_t m_numRequests = 0;     // successes since the scheduled one, which counts 1
  uint32_t m_failedRequests = 0;  // full passes over the list without success
  uint32_t m_initialTracker = 0;  // index of the tracker that accepted the last STARTED

  slot_address_list m_slotSuccess;
  slot_string m_slotFailed;
  ulex::priority_item m_taskTimeout;
};

}  // namespace vandrel

#endif
