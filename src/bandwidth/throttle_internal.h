#ifndef VANDREL_BANDWIDTH_THROTTLE_INTERNAL_H
#define VANDREL_BANDWIDTH_THROTTLE_INTERNAL_H

#include <cstdint>
#include <vector>

#include "ulex/priority_queue.h"
#include "ulex/timer.h"
#include "vandrel/throttle.h"

namespace vandrel {

// The state behind every Throttle: its slaves and, for a root, the tick
// that hands out quota. Each tick gives quota for the time since the last
// one; the slaves are served in turn, each up to its own maximum rate, and
// then the throttle's own list; a consumer that the spare quota does not
// cover waits for the next tick and is served first then.
class ThrottleInternal : public Throttle {
public:
  static constexpr int flag_none = 0;
  static constexpr int flag_root = 1 << 0;  // has its own tick

  // A tick later than this after the previous one counts as this late: a
  // stalled loop or a jump of the clock gives no burst.
  static constexpr int64_t max_tick_elapsed = max_tick_interval * 3 / 2;  // microseconds

  // A throttle without limit and with a new, empty, disabled list.
  explicit ThrottleInternal(int flags);
  // Takes the tick off the scheduler and deletes the list, then the slaves.
  ~ThrottleInternal() noexcept(false);

  bool is_root() const { return m_flags & flag_root; }

  ThrottleInternal* create_slave();

  // Starts or stops limiting in this list and every slave. Enabling a root
  // runs a tick at once for the longest tick interval before.
  void enable();
  void disable();

  // The root's tick. Throws internal_error "ThrottleInternal::receive_tick()
  // called at a to short interval." less than 90 ms after the previous one.
  void receive_tick();
  // Takes quota for the elapsed fraction of a second (16.16 fixed point)
  // and serves the slaves and the own list from it; returns the quota
  // consumed, less what this throttle held beyond one tick's worth.
  uint32_t receive_quota(uint32_t quota, uint32_t fraction);

  const ulex::priority_item& task_tick() const { return m_taskTick; }

private:
  typedef std::vector<ThrottleInternal*> slave_list;

  static constexpr int64_t min_tick_interval = 90000;  // microseconds

  // What this throttle may take of quota for the fraction of a second.
  uint32_t share(uint32_t quota, uint32_t fraction) const;

  int m_flags;
  slave_list m_slaves;        // owned
  size_t m_nextSlave = 0;     // index into m_slaves, size() for none
  uint32_t m_spareQuota = 0;  // bytes
  ulex::timer m_timeLastTick;
  ulex::priority_item m_taskTick;
};

}  // namespace vandrel

#endif
