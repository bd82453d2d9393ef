#ifndef VANDREL_TRACKER_LIST_H
#define VANDREL_TRACKER_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "vandrel/tracker.h"

namespace vandrel {

class DownloadInfo;
class TrackerManager;

// A download's trackers, sorted by announce group, reached through
// Download::tracker_list(). It owns the trackers.
class TrackerList : private std::vector<Tracker*> {
public:
  typedef std::vector<Tracker*> base_type;
  using base_type::const_iterator;
  using base_type::iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;
  using base_type::operator[];

  explicit TrackerList(TrackerManager* manager) : m_manager(manager) {}
  ~TrackerList();
  TrackerList(const TrackerList&) = delete;
  TrackerList& operator=(const TrackerList&) = delete;

  // Adds a tracker for url at the end of its group.
  iterator insert(uint32_t group, const std::string& url);

  // One more than the highest group number; 0 when empty.
  uint32_t size_groups() const;
  // The trackers of group g: [begin_group(g), end_group(g)).
  iterator begin_group(uint32_t group);
  iterator end_group(uint32_t group);

  DownloadInfo* info() { return m_info; }
  void set_info(DownloadInfo* info) { m_info = info; }

  // Announces that the download completed.
  void send_completed();

private:
  TrackerManager* m_manager;
  DownloadInfo* m_info = nullptr;
};

} // namespace vandrel

#endif
