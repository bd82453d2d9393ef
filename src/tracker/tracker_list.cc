#include "vandrel/tracker_list.h"

#include <algorithm>

namespace vandrel {

TrackerList::~TrackerList() {
  for (Tracker* t : *this)
    delete t;
}

TrackerList::iterator
TrackerList::insert(uint32_t group, const std::string& url) {
  Tracker* tracker = new Tracker(this, url);
  tracker->set_group(group);

  return base_type::insert(end_group(group), tracker);
}

uint32_t
TrackerList::size_groups() const {
  return empty() ? 0 : back()->group() + 1;
}

TrackerList::iterator
TrackerList::begin_group(uint32_t group) {
  return std::find_if(begin(), end(), [group](const Tracker* t) { return t->group() >= group; });
}

TrackerList::iterator
TrackerList::end_group(uint32_t group) {
  return std::find_if(begin(), end(), [group](const Tracker* t) { return t->group() > group; });
}

// Nothing is announced until trackers can send.
void
TrackerList::send_completed() {}

} // namespace vandrel
