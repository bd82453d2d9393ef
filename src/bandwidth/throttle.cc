/*
 * Backs the public throttle handle by casting it to its internal form. A new maximum rate selects
 * the smallest and largest quota slice for the throttle's list, and on a root a change from or to
 * 0 also switches limiting on or off. The measured rate and the largest slice then decide how long
 * a root waits between ticks.
 */
#include "vandrel/throttle.h"

#include <algorithm>

#include "bandwidth/throttle_internal.h"
#include "bandwidth/throttle_list.h"
#include "vandrel/exceptions.h"

namespace vandrel {

// Every Throttle is made as a ThrottleInternal.
static ThrottleInternal*
internal(Throttle* throttle) {
  return static_cast<ThrottleInternal*>(throttle);
}

Throttle*
Throttle::create_throttle() {
  return new ThrottleInternal(ThrottleInternal::flag_root);
}

void
Throttle::destroy_throttle(Throttle* throttle) {
  if (!internal(throttle)->is_root())
    throw input_error("Only a throttle made by create_throttle() can be destroyed.");

  delete internal(throttle);
}

Throttle*
Throttle::create_slave() {
  return internal(this)->create_slave();
}

void
Throttle::set_max_rate(uint32_t rate) {
  if (rate == m_maxRate)
    return;

  if (rate > max_rate_limit)
    throw input_error("Throttle rate must be between 0 and 2^30.");

  const uint32_t previous = m_maxRate;
  m_maxRate = rate;
  m_throttleList->set_min_chunk_size(calculate_min_chunk_size());
  m_throttleList->set_max_chunk_size(calculate_max_chunk_size());

  if (!internal(this)->is_root())
    return;

  // The two rates differ here, so at most one branch applies; going from one limit to another
  // leaves the tick schedule alone.
  if (previous == 0)
    internal(this)->enable();
  else if (rate == 0)
    internal(this)->disable();
}

const Rate*
Throttle::rate() const {
  return m_throttleList->rate_added();
}

// The quota slices by maximum rate: up to the rate, the min and max chunk.
struct ChunkSizes {
  uint32_t rate;
  uint32_t min_chunk;
  uint32_t max_chunk;
};

static constexpr ChunkSizes chunk_sizes[] = {
  {8192, 512, 2048},     {32768, 1024, 4096},    {65536, 1536, 6144},         {131072, 2048, 8192},
  {524288, 4096, 16384}, {2097152, 8192, 32768}, {~uint32_t(), 16384, 65536},
};

static const ChunkSizes&
chunk_sizes_for(uint32_t rate) {
  const ChunkSizes* row = chunk_sizes;

  // The last row holds the largest uint32_t, so the search ends inside the table. A rate of 40000
  // passes 8192 and 32768 and gets slices of 1536 to 6144 bytes.
  while (rate > row->rate)
    row++;

  return *row;
}

uint32_t
Throttle::calculate_min_chunk_size() const {
  return chunk_sizes_for(m_maxRate).min_chunk;
}

uint32_t
Throttle::calculate_max_chunk_size() const {
  return chunk_sizes_for(m_maxRate).max_chunk;
}

uint32_t
Throttle::calculate_interval() const {
  const uint32_t rate = m_throttleList->rate_added()->rate();

  if (rate < 1024)
    return max_tick_interval;

  // Half the time one maximum chunk takes at the measured rate, in tenths of a second: 2048 * 5 /
  // 5000 gives 2.
  const uint32_t tenths = m_throttleList->max_chunk_size() * 5 / rate;

  if (tenths == 0)
    return 100000;

  return std::min(tenths * 100000, max_tick_interval);
}

}  // namespace vandrel
