#ifndef VANDREL_BANDWIDTH_THROTTLE_NODE_H
#define VANDREL_BANDWIDTH_THROTTLE_NODE_H

#include <cstdint>
#include <list>

#include <sigc++/functors/slot.h>

#include "vandrel/exceptions.h"
#include "vandrel/rate.h"

namespace vandrel {

class ThrottleList;

// One throttled endpoint, embedded in the side of a socket that it meters:
// the quota it holds, its place in at most one ThrottleList, the rate of
// its own traffic, and the callback that lets it transfer again. Only its
// list changes its quota and place.
class ThrottleNode {
public:
  // Called by the list when quota returns to the node after
  // ThrottleList::node_deactivate (or when throttling is switched off).
  typedef sigc::slot<void> slot_void;

  // The node's rate has a window of rate_span seconds.
  explicit ThrottleNode(int32_t rate_span) : m_rate(rate_span) {}
  // Throws internal_error when the node is still in a list: its owner
  // erases it from the list first.
  ~ThrottleNode() noexcept(false) {
    if (m_list != nullptr)
      throw internal_error("ThrottleNode::~ThrottleNode() called while in a throttle list.");
  }

  ThrottleNode(const ThrottleNode&) = delete;
  ThrottleNode& operator=(const ThrottleNode&) = delete;

  // Bytes the node holds of its list's quota.
  uint32_t quota() const { return m_quota; }

  // The bytes this node transferred, as reported to its list.
  Rate* rate() { return &m_rate; }
  const Rate* rate() const { return &m_rate; }

  slot_void& slot_activate() { return m_slotActivate; }

private:
  friend class ThrottleList;

  typedef std::list<ThrottleNode*>::iterator iterator;

  uint32_t m_quota = 0;            // bytes
  ThrottleList* m_list = nullptr;  // the list holding it, or null
  iterator m_position;             // in m_list, valid while m_list is set
  bool m_active = false;           // in the active part of m_list
  Rate m_rate;
  slot_void m_slotActivate;
};

}  // namespace vandrel

#endif
