#ifndef VANDREL_TRACKER_LIST_H
#define VANDREL_TRACKER_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "vandrel/export.h"
#include "vandrel/tracker.h"

namespace vandrel {

class AddressList;
class DownloadInfo;
class TrackerManager;

// A download's trackers, reached through Download::tracker_list(). It owns
// them and keeps them sorted by announce group (the tiers of the
// metainfo's announce list), each group in insertion, shuffle or rotation
// order. The focus is the tracker in use: only the focused tracker is sent
// a request, so at most one request is in flight. The tracker manager
// decides when requests go out; the client reads the trackers, enables or
// disables them, sets the key and the number of wanted peers, and may ask
// for an early announce. The URLs may carry passkeys: treat them as
// secrets.
class VANDREL_EXPORT TrackerList : private std::vector<Tracker*> {
public:
  typedef std::vector<Tracker*> base_type;
  using base_type::const_iterator;
  using base_type::iterator;
  using base_type::value_type;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;
  using base_type::at;
  using base_type::front;
  using base_type::back;
  using base_type::operator[];

  explicit TrackerList(TrackerManager* manager);
  // Deletes the trackers.
  ~TrackerList();
  TrackerList(const TrackerList&) = delete;
  TrackerList& operator=(const TrackerList&) = delete;

  // Null until the tracker manager is given the download's state.
  DownloadInfo* info() { return m_info; }
  const DownloadInfo* info() const { return m_info; }
  void set_info(DownloadInfo* info) { m_info = info; }

  // The event of the current and following requests; DownloadInfo::STOPPED
  // at first.
  int state() const { return m_state; }
  void set_state(int state) { m_state = state; }

  // The announce key; 0 means none is sent.
  uint32_t key() const { return m_key; }
  void set_key(uint32_t key) { m_key = key; }
  // Peers to ask for; negative means the tracker's default.
  int32_t numwant() const { return m_numwant; }
  void set_numwant(int32_t n) { m_numwant = n; }

  // Seconds of the clock at the last successful announce; 0 before any.
  uint32_t time_last_connection() const { return m_timeLastConnection; }
  // Seconds until the next announce is due; 0 when none is waiting or it is
  // due already.
  uint32_t time_next_connection() const;

  // The tracker in use; end() for none.
  iterator focus() { return m_focus; }
  const_iterator focus() const { return m_focus; }
  void set_focus(iterator itr) { m_focus = itr; }

  // The focused tracker has a request in flight.
  bool has_active() const;
  // Some tracker is usable.
  bool has_usable() const;
  // The first usable tracker at or after itr; end() when there is none.
  iterator find_usable(iterator itr);
  const_iterator find_usable(const_iterator itr) const;

  // The first tracker whose group is group or above; end() when none.
  iterator begin_group(uint32_t group);
  const_iterator begin_group(uint32_t group) const;

  // Moves the focus to the start of the group after the focused tracker's;
  // true when that is not the end. Stays at the end, false, from there.
  bool focus_next_group();

  // The normal interval of the focused tracker, else of the first usable
  // one, else 1800 seconds.
  uint32_t focus_normal_interval() const;
  // Scheduling honours no minimum interval: always 0.
  uint32_t focus_min_interval() const { return 0; }

  // Takes ownership of the tracker, puts it last in its group, moves the
  // focus to the beginning of the list and returns the tracker's position.
  iterator insert(uint32_t group, Tracker* tracker);

  // Checks that the tracker's group has a beginning and returns itr; the
  // order stays as it is. Throws internal_error "vandrel::TrackerList::
  // promote(...) Could not find beginning of group." when it has none.
  iterator promote(iterator itr);

  // Moves the group's first tracker to its last place, the others up one;
  // nothing when no tracker has that group. The focus stays on the same
  // tracker.
  void cycle_group(uint32_t group);

  // Shuffles each group in place with rand().
  void randomize_group_entries();

  // Closes the focused tracker's request, makes event the state and sends
  // it to the first usable tracker from the focus on; with none, reports
  // "Tried all trackers." to the manager as a failure.
  void send_state(int event);

  // Closes every tracker's request.
  void close_all();
  // Deletes every tracker; the focus goes to the end.
  void clear();

  // Called by a tracker whose request ended; the tracker must be the
  // focused one and no longer busy, else internal_error. The list sorts
  // and deduplicates the addresses before the manager gets them.
  void receive_success(Tracker* tracker, AddressList* list);
  void receive_failed(Tracker* tracker, const std::string& message);

  // The tracker whose request ended last, with success or failure, for a
  // client that reports the outcome from signal_tracker_succeded or
  // signal_tracker_failed. Null before any request ended, after clear(),
  // and when the last request found no usable tracker ("Tried all
  // trackers.").
  const Tracker* last_answered() const { return m_lastAnswered; }

  // Asks for an early announce, at the earliest 2 seconds from now; without
  // force not before the minimum interval. Only while an announce waits.
  void manual_request(bool force);
  // Abandons the request in flight and the waiting announce.
  void manual_cancel();
  // Announces that the download completed, from the focused tracker on.
  // The library never does so by itself.
  void send_completed();

private:
  // The position of tracker; internal_error with message when it is not
  // the focused one, or is still busy.
  iterator check_receiver(Tracker* tracker, const char* message);

  TrackerManager* m_manager;
  DownloadInfo* m_info = nullptr;
  int m_state;
  uint32_t m_key = 0;
  int32_t m_numwant = -1;
  uint32_t m_timeLastConnection = 0;  // seconds
  iterator m_focus;                   // end() for none
  const Tracker* m_lastAnswered = nullptr;
};

}  // namespace vandrel

#endif
