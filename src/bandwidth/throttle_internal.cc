/*
 * Passes bandwidth quota down a tree of throttles. A root's scheduled tick turns the time since
 * the previous one into bytes and a fraction of a second; receive_quota() then serves the slaves,
 * recursively, and after them the throttle's own list, with share() capping what one consumer may
 * take. The turn and the spare quota are kept between ticks, so a pass that runs short resumes
 * where it stopped.
 */
#include "bandwidth/throttle_internal.h"

#include <algorithm>

#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "vandrel/exceptions.h"

namespace vandrel {

static constexpr int64_t usec_per_second = 1000000;

ThrottleInternal::ThrottleInternal(int flags) : Throttle(new ThrottleList), m_flags(flags) {
  m_taskTick.set_slot(ulex::mem_fn(this, &ThrottleInternal::receive_tick));
}

ThrottleInternal::~ThrottleInternal() noexcept(false) {
  ulex::priority_queue_erase(&taskScheduler, &m_taskTick);
  delete m_throttleList;

  for (ThrottleInternal* slave : m_slaves)
    delete slave;
}

ThrottleInternal*
ThrottleInternal::create_slave() {
  ThrottleInternal* slave = new ThrottleInternal(flag_none);
  slave->m_maxRate = m_maxRate;

  m_slaves.push_back(slave);
  // Sends the next pass straight to the own list; once that is served, the turn goes back to the
  // first slave.
  m_nextSlave = m_slaves.size();

  if (m_throttleList->is_enabled())
    slave->enable();

  return slave;
}

void
ThrottleInternal::enable() {
  m_throttleList->enable();

  for (ThrottleInternal* slave : m_slaves)
    slave->enable();

  if (is_root()) {
    // Backdating the last tick gets the immediate call past the minimum interval check. The lists
    // are enabled before it because update_quota() throws on a disabled one.
    m_timeLastTick = cachedTime - ulex::timer(max_tick_interval);
    receive_tick();
  }
}

void
ThrottleInternal::disable() {
  m_throttleList->disable();

  for (ThrottleInternal* slave : m_slaves)
    slave->disable();

  if (is_root())
    ulex::priority_queue_erase(&taskScheduler, &m_taskTick);
}

void
ThrottleInternal::receive_tick() {
  const int64_t since_last = (cachedTime - m_timeLastTick).usec();

  if (since_last < min_tick_interval)
    throw internal_error("ThrottleInternal::receive_tick() called at a to short interval.");

  const uint64_t elapsed = static_cast<uint64_t>(std::min(since_last, max_tick_elapsed));
  // At a limit of 100000 and 0.1 s elapsed, fraction is 6553 and quota 10000; a slave limited to
  // 30000 then has a share of 2999.
  const uint32_t fraction = static_cast<uint32_t>(elapsed * 65536 / usec_per_second);
  const uint32_t quota = static_cast<uint32_t>(m_maxRate * elapsed / usec_per_second);

  receive_quota(quota, fraction);

  ulex::priority_queue_insert(&taskScheduler, &m_taskTick, cachedTime + ulex::timer(calculate_interval()));
  m_timeLastTick = cachedTime;
}

uint32_t
ThrottleInternal::receive_quota(uint32_t quota, uint32_t fraction) {
  m_spareQuota += quota;

  while (m_nextSlave < m_slaves.size()) {
    ThrottleInternal* slave = m_slaves[m_nextSlave];
    const uint32_t slave_quota = slave->share(quota, fraction);

    // m_nextSlave stays on this slave, and the spare quota saved here adds to the next tick's.
    if (m_spareQuota < slave_quota)
      return throttle_keep_one_tick(&m_spareQuota, quota);

    // A slave reports at most the quota it was given, so this cannot wrap below 0.
    m_spareQuota -= slave->receive_quota(slave_quota, fraction);
    m_throttleList->add_rate(slave->m_throttleList->collect_rate_slave());
    m_nextSlave++;
  }

  const uint32_t own_quota = share(quota, fraction);

  // With quota 1000, a slave share of 300 and an own share of 1000, the 700 left do not cover the
  // list. The next tick starts with 1700, skips the slaves and serves the list first.
  if (m_spareQuota >= own_quota) {
    m_spareQuota -= m_throttleList->update_quota(own_quota);
    m_nextSlave = 0;
  }

  return throttle_keep_one_tick(&m_spareQuota, quota);
}

// A throttle without a limit of its own (a slave set to 0) may take all
// the quota its parent passes down.
uint32_t
ThrottleInternal::share(uint32_t quota, uint32_t fraction) const {
  if (m_maxRate == 0)
    return quota;

  return static_cast<uint32_t>(std::min<uint64_t>(quota, uint64_t(m_maxRate) * fraction / 65536));
}

}  // namespace vandrel
