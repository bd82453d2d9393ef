#ifndef VANDREL_TRACKER_TRACKER_MANAGER_H
#define VANDREL_TRACKER_TRACKER_MANAGER_H

#include <cstdint>
#include <list>
#include <sigc++/slot.h>
#include <string>

#include "ulex/socket_address.h"
#include "vandrel/peer_list.h"
#include "vandrel/tracker_list.h"

namespace vandrel {

class DownloadInfo;


// Decides when a download announces to its trackers and hands the results
// to the download. Announcing is not built yet: requests are recorded as
// states and nothing is sent.
class TrackerManager {
public:
  typedef sigc::slot<void, AddressList*> slot_success;
  typedef sigc::slot<void, const std::string&> slot_failed;

  TrackerManager() : m_control(new TrackerList(this)) {}
  ~TrackerManager() { delete m_control; }
  TrackerManager(const TrackerManager&) = delete;
  TrackerManager& operator=(const TrackerManager&) = delete;

  TrackerList* container() { return m_control; }
  void set_info(DownloadInfo* info) { m_control->set_info(info); }

  bool is_active() const { return m_active; }
  void set_active(bool active) { m_active = active; }
  // A request is in flight.
  bool is_busy() const { return false; }

  void insert(uint32_t group, const std::string& url) { m_control->insert(group, url); }
  uint32_t group_size() const { return m_control->size_groups(); }
  // Shuffles the trackers within each group.
  void randomize() {}

  void send_start() {}
  void send_stop() {}
  void send_completed() {}
  void send_later() {}
  bool request_current() { return false; }
  void request_next() {}
  void close() {}

  slot_success& slot_success_handler() { return m_slotSuccess; }
  slot_failed& slot_failed_handler() { return m_slotFailed; }

private:
  TrackerList* m_control;
  bool m_active = false;
  slot_success m_slotSuccess;
  slot_failed m_slotFailed;
};

} // namespace vandrel

#endif
