/*
 * Divides a throttle's quota among its nodes and accounts for what they transfer. While the list
 * is enabled, bytes move between three pools: reserved for unthrottled traffic, unallocated, and
 * held by nodes. update_quota() refills them and wakes waiting nodes in order; the owner of an
 * active node asks node_quota(), reports with node_used() and calls node_deactivate() when the
 * quota is too small. m_splitActive divides the one node list into active and waiting parts, so
 * changing a node's state means moving it or the split.
 */
#include "bandwidth/throttle_list.h"

#include <algorithm>
#include <limits>
#include <string>

#include "vandrel/exceptions.h"

namespace vandrel {

ThrottleList::~ThrottleList() noexcept(false) {
  if (m_size != 0)
    throw internal_error("ThrottleList::~ThrottleList() called on a list that still has nodes.");
}

void
ThrottleList::enable() {
  if (m_enabled)
    return;

  m_enabled = true;
  // Bytes counted while unlimited were never collected by the parent; left
  // here they would reach its rate in one piece at the first tick.
  m_rateSlave = 0;

  // A disabled list has no waiting nodes, so a split at the front of a filled list means the order
  // is broken.
  if (!m_nodes.empty() && m_splitActive == m_nodes.begin())
    throw internal_error("ThrottleList::enable() m_splitActive is invalid.");
}

void
ThrottleList::disable() {
  if (!m_enabled)
    return;

  m_enabled = false;
  m_outstandingQuota = 0;
  m_unallocatedQuota = 0;
  m_unthrottledQuota = 0;

  for (ThrottleNode* node : m_nodes)
    node->m_quota = 0;

  iterator itr = m_splitActive;
  // Set before the callbacks run, so that they find the whole list active and can call back into
  // it.
  m_splitActive = m_nodes.end();

  // Advance before the callback, which may take its node out of the list.
  while (itr != m_nodes.end()) {
    ThrottleNode* node = *itr++;
    node->m_active = true;
    node->m_slotActivate();
  }
}

uint32_t
ThrottleList::update_quota(uint32_t quota) {
  if (!m_enabled)
    throw internal_error("ThrottleList::update_quota(...) called but the object is not enabled.");

  // What unthrottled traffic left of the last tick becomes available to nodes. With quota 1000,
  // 600 unallocated and 700 left over, the 1300 are cut to 1000 and 700 is reported as consumed.
  m_unallocatedQuota += m_unthrottledQuota;
  m_unthrottledQuota = quota;

  // Capped before the waiting nodes take their slices, which would
  // otherwise keep quota past the cap.
  const uint32_t consumed = throttle_keep_one_tick(&m_unallocatedQuota, quota);

  while (m_splitActive != m_nodes.end()) {
    ThrottleNode* node = *m_splitActive;
    allocate_quota(node);

    // The node keeps its partial slice and its place at the head of the queue, to be topped up at
    // the next tick.
    if (node->m_quota < m_minChunkSize)
      break;

    // The split moves past the node before the callback, which may deactivate or erase that same
    // node.
    ++m_splitActive;
    node->m_active = true;
    node->m_slotActivate();
  }

  return consumed;
}

void
ThrottleList::insert(ThrottleNode* node) {
  if (node->m_list == this)
    return;

  if (node->m_list != nullptr)
    throw internal_error("ThrottleList::insert(...) called on a node in another list.");

  node->m_list = this;
  node->m_active = true;
  node->m_position = m_nodes.insert(m_splitActive, node);
  m_size++;

  if (m_enabled)
    allocate_quota(node);
  else
    node->m_quota = 0;
}

void
ThrottleList::erase(ThrottleNode* node) {
  if (node->m_list != this)
    return;

  if (m_size == 0)
    throw internal_error("ThrottleList::erase(...) called on an empty list.");

  if (node->m_quota > m_outstandingQuota)
    throw internal_error("ThrottleList::erase(...) node->quota() > m_outstandingQuota.");

  m_outstandingQuota -= node->m_quota;
  m_unallocatedQuota += node->m_quota;

  // Erasing invalidates the node's iterator, so the split must leave it first.
  if (node->m_position == m_splitActive)
    ++m_splitActive;

  m_nodes.erase(node->m_position);
  node->m_quota = 0;
  node->m_list = nullptr;
  node->m_active = false;
  m_size--;
}

uint32_t
ThrottleList::node_quota(ThrottleNode* node) {
  if (!m_enabled)
    return std::numeric_limits<int32_t>::max();

  check_active(node, "node_quota");

  const uint32_t quota = node->m_quota + m_unallocatedQuota;
  return quota < m_minChunkSize ? 0 : quota;
}

void
ThrottleList::node_used(ThrottleNode* node, uint32_t used) {
  // Traffic is measured even when the list is disabled or does not hold the node; only the quota
  // accounting below is skipped.
  add_rate(used);
  node->m_rate.insert(used);

  if (used == 0 || !m_enabled || node->m_list != this)
    return;

  const uint32_t from_node = std::min(node->m_quota, used);

  if (from_node > m_outstandingQuota)
    throw internal_error("ThrottleList::node_used(...) used too much quota.");

  // A node holding 3000 that used 4000 drops to 0; the other 1000 come out of the unallocated
  // quota, which stops at 0 if it has less.
  node->m_quota -= from_node;
  m_outstandingQuota -= from_node;
  m_unallocatedQuota -= std::min(m_unallocatedQuota, used - from_node);
}

void
ThrottleList::node_used_unthrottled(uint32_t used) {
  add_rate(used);

  // On a disabled list both quotas are 0, so only the rate changes.
  const uint32_t reserved = std::min(m_unthrottledQuota, used);
  m_unthrottledQuota -= reserved;
  m_unallocatedQuota -= std::min(m_unallocatedQuota, used - reserved);
}

void
ThrottleList::node_deactivate(ThrottleNode* node) {
  check_active(node, "node_deactivate");

  // Splicing keeps iterators valid, so m_position still points at the node after the move.
  m_nodes.splice(m_nodes.end(), m_nodes, node->m_position);
  node->m_active = false;

  // No node was waiting, so this one, now last, starts the waiting part.
  if (m_splitActive == m_nodes.end())
    m_splitActive = node->m_position;
}

void
ThrottleList::add_rate(uint32_t used) {
  m_rateAdded.insert(used);
  m_rateSlave += used;
}

uint32_t
ThrottleList::collect_rate_slave() {
  const uint32_t bytes = m_rateSlave;
  m_rateSlave = 0;
  return bytes;
}

void
ThrottleList::allocate_quota(ThrottleNode* node) {
  if (node->m_quota >= m_minChunkSize)
    return;

  // The node holds less than the minimum chunk here, so the subtraction cannot wrap while the
  // minimum is no larger than the maximum.
  const uint32_t quota = std::min(m_unallocatedQuota, m_maxChunkSize - node->m_quota);
  node->m_quota += quota;
  m_outstandingQuota += quota;
  m_unallocatedQuota -= quota;
}

void
ThrottleList::check_active(const ThrottleNode* node, const char* function) const {
  if (node->m_list != this)
    throw internal_error("ThrottleList::" + std::string(function) + "(...) could not find node.");

  if (!node->m_active)
    throw internal_error("ThrottleList::" + std::string(function) + "(...) called on an inactive node.");
}

}  // namespace vandrel
