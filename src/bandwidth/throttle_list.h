#ifndef VANDREL_BANDWIDTH_THROTTLE_LIST_H
#define VANDREL_BANDWIDTH_THROTTLE_LIST_H

#include <cstdint>
#include <list>

#include "bandwidth/throttle_node.h"
#include "vandrel/rate.h"

namespace vandrel {

// Keeps at most one tick's worth of held quota: what exceeds quota is
// handed back. Returns the part of this tick's quota consumed, which is
// quota when nothing exceeds it, and never below 0.
inline uint32_t
throttle_keep_one_tick(uint32_t* held, uint32_t quota) {
  if (*held <= quota)
    return quota;

  const uint32_t excess = *held - quota;
  *held = quota;
  return excess < quota ? quota - excess : 0;
}

// The throttled endpoints of one throttle. Disabled, it lets every node
// transfer without limit. Enabled, it receives quota each tick
// (update_quota) and hands its nodes slices of it between the min and max
// chunk sizes; a node that ran out is deactivated by its owner and woken in
// FIFO order, through its activation callback, when new quota arrives.
// Quota received in a tick is first kept for unthrottled traffic (protocol
// messages) and joins the quota for nodes at the next tick.
class ThrottleList {
public:
  static constexpr uint32_t default_min_chunk_size = 2048;
  static constexpr uint32_t default_max_chunk_size = 16384;
  // The window of rate_added(), in seconds.
  static constexpr int32_t rate_span = 60;

  ThrottleList() = default;
  // Throws internal_error when nodes are still in the list.
  ~ThrottleList() noexcept(false);

  ThrottleList(const ThrottleList&) = delete;
  ThrottleList& operator=(const ThrottleList&) = delete;

  bool is_enabled() const { return m_enabled; }
  // Starts limiting. Throws internal_error when every node is inactive.
  void enable();
  // Stops limiting: all quota is dropped and every waiting node is woken.
  void disable();

  // Takes one tick's quota, keeps at most that much unallocated, then wakes
  // waiting nodes while it lasts; returns the quota consumed (see
  // throttle_keep_one_tick). Throws internal_error on a disabled list.
  uint32_t update_quota(uint32_t quota);

  // Adds the node at the end of the active nodes, with a first slice of
  // quota when the list is enabled; nothing when it is in the list
  // already. Throws internal_error when it is in another list.
  void insert(ThrottleNode* node);
  // Takes the node out, returning its quota; nothing when it is not in
  // this list.
  void erase(ThrottleNode* node);

  // Bytes the active node may transfer now: its quota and the unallocated
  // quota, or 0 when that is below the min chunk size; INT32_MAX when the
  // list is disabled. Throws internal_error for a node that is inactive or
  // not in the list.
  uint32_t node_quota(ThrottleNode* node);
  // Counts bytes the node transferred, in its rate and the list's, and
  // takes them from its quota and then from the unallocated quota. Throws
  // internal_error when the node used more than all outstanding quota.
  void node_used(ThrottleNode* node, uint32_t used);
  // Counts bytes not limited per node; they use up this tick's quota for
  // unthrottled traffic, then the unallocated quota.
  void node_used_unthrottled(uint32_t used);
  // The active node had to stop for lack of quota: it waits, after the
  // nodes already waiting, until update_quota wakes it. Throws
  // internal_error for a node that is inactive or not in the list.
  void node_deactivate(ThrottleNode* node);

  bool is_throttled(const ThrottleNode* node) const { return node->m_list == this; }
  bool is_active(const ThrottleNode* node) const { return is_throttled(node) && node->m_active; }
  bool is_inactive(const ThrottleNode* node) const { return is_throttled(node) && !node->m_active; }

  uint32_t size() const { return m_size; }

  uint32_t min_chunk_size() const { return m_minChunkSize; }
  uint32_t max_chunk_size() const { return m_maxChunkSize; }
  void set_min_chunk_size(uint32_t bytes) { m_minChunkSize = bytes; }
  void set_max_chunk_size(uint32_t bytes) { m_maxChunkSize = bytes; }

  // Every byte used through this list, and through the slave lists whose
  // bytes were collected (collect_rate_slave).
  const Rate* rate_added() const { return &m_rateAdded; }
  void add_rate(uint32_t used);
  // The bytes counted since the last call, for the parent throttle's list.
  uint32_t collect_rate_slave();

private:
  typedef std::list<ThrottleNode*> node_list;
  typedef node_list::iterator iterator;

  // Tops a node below the min chunk size up from the unallocated quota.
  void allocate_quota(ThrottleNode* node);
  // Throws internal_error, naming the member, unless the node is active
  // in this list.
  void check_active(const ThrottleNode* node, const char* function) const;

  node_list m_nodes;  // [begin, m_splitActive) active, the rest waiting
  bool m_enabled = false;
  uint32_t m_size = 0;
  uint32_t m_outstandingQuota = 0;  // held by nodes
  uint32_t m_unallocatedQuota = 0;  // received, not given to nodes
  uint32_t m_unthrottledQuota = 0;  // this tick's, for unthrottled traffic
  uint32_t m_rateSlave = 0;         // bytes since collect_rate_slave()
  uint32_t m_minChunkSize = default_min_chunk_size;
  uint32_t m_maxChunkSize = default_max_chunk_size;
  Rate m_rateAdded{rate_span};
  iterator m_splitActive = m_nodes.end();
};

}  // namespace vandrel

#endif
