#ifndef VANDREL_BANDWIDTH_CHOKE_MANAGER_H
#define VANDREL_BANDWIDTH_CHOKE_MANAGER_H

#include <cstdint>
#include <utility>
#include <vector>

#include <sigc++/functors/slot.h>

#include "bandwidth/choke_manager_node.h"

namespace vandrel {

class PeerConnectionBase;

// Which connections of a download hold a slot in one direction: for
// uploads, the interested peers we unchoke; for downloads, the peers we
// take data from. Connections wait in the queued list and hold slots in
// the unchoked list; each cycle rotates a few of them, picking whom to
// unchoke or choke by weighted categories. Snubbed connections are in
// neither list. The connections choke and unchoke themselves through the
// connection slot; the library-wide counts follow through the unchoke
// slot.
class ChokeManager {
public:
  // A connection with the weight the weight functions gave it. The top
  // two bits of a weight are its category (weight / 2^30); within a
  // category a higher weight is picked first.
  typedef std::pair<PeerConnectionBase*, uint32_t> value_type;
  typedef std::vector<value_type> container_type;
  typedef container_type::iterator iterator;

  static constexpr uint32_t order_max_size = 4;
  static constexpr uint32_t unlimited = ~uint32_t();

  // A newly queued connection may be unchoked without a global slot from
  // the resource manager.
  static constexpr int flag_unchoke_on_queue = 0x1;

  // Sets the weights of a range of connections.
  typedef void (*slot_weight_type)(iterator first, iterator last);
  // Whether an unchoked connection left its slot unused.
  typedef bool (*slot_idle_type)(PeerConnectionBase* pc);
  // Reports a change of the unchoked count to the resource manager.
  typedef sigc::slot<void, int> slot_unchoke_type;
  // How many more connections the resource manager lets unchoke now;
  // unlimited for no bound.
  typedef sigc::slot<uint32_t> slot_can_unchoke_type;
  // Chokes (true) or unchokes a connection; false when a choked connection
  // dropped its queued flag, so that it does not wait for a slot again.
  typedef sigc::slot<bool, PeerConnectionBase*, bool> slot_connection_type;

  // The slots per category and the end of each category in a sorted
  // range: target[i + 1] is category i, target[0].second the range's start.
  typedef std::pair<uint32_t, iterator> target_type;

  explicit ChokeManager(int flags = 0) : m_flags(flags) {}
  // Throws internal_error "ChokeManager::~ChokeManager() called but
  // m_currentlyUnchoked != 0." or "... m_currentlyQueued != 0." while a
  // connection is still in a list.
  ~ChokeManager() noexcept(false);
  ChokeManager(const ChokeManager&) = delete;
  ChokeManager& operator=(const ChokeManager&) = delete;

  uint32_t size_unchoked() const { return uint32_t(m_unchoked.size()); }
  uint32_t size_queued() const { return uint32_t(m_queued.size()); }
  uint32_t size_total() const { return size_unchoked() + size_queued(); }

  int flags() const { return m_flags; }

  // The largest number of connections this manager unchokes; unlimited
  // by default.
  uint32_t max_unchoked() const { return m_maxUnchoked; }
  void set_max_unchoked(uint32_t n) { m_maxUnchoked = n; }

  // The four weights of each category, copied from the given table.
  const uint32_t* choke_weight() const { return m_chokeWeight; }
  const uint32_t* unchoke_weight() const { return m_unchokeWeight; }
  void set_choke_weight(const uint32_t* weights);
  void set_unchoke_weight(const uint32_t* weights);

  slot_weight_type& slot_choke_weight() { return m_slotChokeWeight; }
  slot_weight_type& slot_unchoke_weight() { return m_slotUnchokeWeight; }
  // Null (the default): no connection counts as idle.
  slot_idle_type& slot_idle() { return m_slotIdle; }
  slot_unchoke_type& slot_unchoke() { return m_slotUnchoke; }
  slot_can_unchoke_type& slot_can_unchoke() { return m_slotCanUnchoke; }
  slot_connection_type& slot_connection() { return m_slotConnection; }

  // The connection wants a slot. It is unchoked at once when it was last
  // choked or unchoked more than 10 seconds ago and this manager is below
  // its maximum with a global slot free (or flag_unchoke_on_queue set), or
  // an unchoked connection is idle: that one is choked and queued in its
  // place. Otherwise it waits in queued. Nothing when queued or unchoked
  // already; a snubbed connection is only marked queued.
  void set_queued(PeerConnectionBase* pc, ChokeManagerNode* node);
  // The connection no longer wants a slot: an unchoked one is choked.
  // Nothing when not queued.
  void set_not_queued(PeerConnectionBase* pc, ChokeManagerNode* node);

  // A snubbed connection leaves both lists, choked, and is not queued.
  // Nothing when snubbed already.
  void set_snubbed(PeerConnectionBase* pc, ChokeManagerNode* node);
  // A connection queued while snubbed is admitted as by set_queued.
  // Nothing when not snubbed. Throws internal_error
  // "ChokeManager::set_not_snubbed(...) base->unchoked()." when the node
  // is unchoked.
  void set_not_snubbed(PeerConnectionBase* pc, ChokeManagerNode* node);

  // The connection is going: it leaves the lists without a choke call.
  void disconnected(PeerConnectionBase* pc, ChokeManagerNode* node);

  // The periodic rotation within quota slots (unlimited: no bound besides
  // the maximum): each idle unchoked connection gives its slot to a queued
  // one, then a few queued connections are unchoked, the same number
  // choked when over the quota. Returns the change of the unchoked count.
  // Throws internal_error "ChokeManager::cycle() m_unchoked.size() >
  // quota." when it cannot get down to the quota.
  int cycle(uint32_t quota);

  // After the maximum changed: unchokes queued connections up to it (and
  // the free global slots) or chokes those above it.
  void balance();

  // Chokes at most max connections of [first, last) in unchoked, the
  // slowest senders first, and queues them; returns how many left
  // unchoked.
  uint32_t choke_range(iterator first, iterator last, uint32_t max);
  // Unchokes at most max connections of [first, last) in queued, by the
  // unchoke weights; returns how many.
  uint32_t unchoke_range(iterator first, iterator last, uint32_t max);

  // Sorts [first, last) by weight and shares max slots out among the four
  // categories by weights (see the .cc).
  static void allocate_slots(iterator first, iterator last, uint32_t max, const uint32_t* weights, target_type* target);

  container_type* queued() { return &m_queued; }
  container_type* unchoked() { return &m_unchoked; }

private:
  // Step 2 and 3 of set_queued.
  void admit(PeerConnectionBase* pc, ChokeManagerNode* node);
  // The first idle connection in unchoked, or its end.
  iterator find_idle();
  // Chokes and queues the idle connection at itr, leaving its slot taken.
  void choke_idle(iterator itr);
  // Gives the slot of each idle unchoked connection to a queued one.
  void rotate_idle();

  container_type m_queued;
  container_type m_unchoked;
  uint32_t m_chokeWeight[order_max_size] = {1, 1, 1, 1};
  uint32_t m_unchokeWeight[order_max_size] = {1, 1, 1, 1};
  int m_flags;
  uint32_t m_maxUnchoked = unlimited;
  slot_weight_type m_slotChokeWeight = nullptr;
  slot_weight_type m_slotUnchokeWeight = nullptr;
  slot_idle_type m_slotIdle = nullptr;
  slot_unchoke_type m_slotUnchoke;
  slot_can_unchoke_type m_slotCanUnchoke;
  slot_connection_type m_slotConnection;
};

// The weight functions, by the connection's rate r of data from the peer:
// choking takes the slowest first (2^30 - 1 - r; for uploads r also counts
// the data sent to a peer we are not interested in), download unchoking the
// fastest (r); upload unchoking puts connections that hold a download slot
// by r, in category 2 from 1000 bytes a second on (else 0), and the
// others in category 1 in random order.
void calculate_upload_choke(ChokeManager::iterator first, ChokeManager::iterator last);
void calculate_upload_unchoke(ChokeManager::iterator first, ChokeManager::iterator last);
void calculate_download_choke(ChokeManager::iterator first, ChokeManager::iterator last);
void calculate_download_unchoke(ChokeManager::iterator first, ChokeManager::iterator last);

// An upload slot is idle when it was unchoked at least 10 seconds ago and
// nothing was sent to the peer in the last 30: the peer says it is
// interested but requests nothing.
bool upload_idle(PeerConnectionBase* pc);

}  // namespace vandrel

#endif
