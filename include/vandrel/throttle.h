#ifndef VANDREL_THROTTLE_H
#define VANDREL_THROTTLE_H

#include <cstdint>

#include "vandrel/export.h"
#include "vandrel/rate.h"

namespace vandrel {

class ThrottleList;

// A bandwidth limiter. A root throttle (the library's global upload and
// download throttles, or one from create_throttle()) receives quota on a
// timer in proportion to its maximum rate while that is not 0, and shares
// it out among its slave throttles and the connections it limits. A slave
// limits only while its root does.
class VANDREL_EXPORT Throttle {
public:
  // The largest maximum rate, in bytes per second.
  static constexpr uint32_t max_rate_limit = uint32_t(1) << 30;

  // A new root throttle without limit, owned by the caller.
  static Throttle* create_throttle();
  // Destroys a throttle made by create_throttle(), with its slaves. No
  // download or DHT may use it or its slaves any more. Throws input_error
  // for a slave, which belongs to its parent.
  static void destroy_throttle(Throttle* throttle);

  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // A new slave with this throttle's maximum rate, limiting from now on
  // when this throttle does; it is destroyed with this throttle.
  Throttle* create_slave();

  // Whether there is a limit.
  bool is_throttled() const { return m_maxRate != 0 && m_maxRate != ~uint32_t(); }

  // Bytes per second; 0 means unlimited.
  uint32_t max_rate() const { return m_maxRate; }
  // Throws input_error "Throttle rate must be between 0 and 2^30." above
  // 2^30, before anything changes. On a root, a change from 0 starts
  // limiting at once (with the quota of the longest tick interval) and a
  // change to 0 stops it.
  void set_max_rate(uint32_t rate);

  // The bytes that went through this throttle and, when it limits, through
  // its slaves.
  const Rate* rate() const;

  // Where the connections this throttle limits take their quota.
  ThrottleList* throttle_list() { return m_throttleList; }

protected:
  // The longest time between two ticks of a root, in microseconds. A list
  // holds up to two ticks' quota (one for protocol messages, one for its
  // connections), so this bounds a burst after an idle time to about one
  // second's worth at the rate.
  static constexpr uint32_t max_tick_interval = 500000;

  explicit Throttle(ThrottleList* list) : m_throttleList(list) {}
  ~Throttle() = default;

  // The quota slices for the maximum rate; they grow with it.
  uint32_t calculate_min_chunk_size() const;
  uint32_t calculate_max_chunk_size() const;
  // Microseconds to the next tick, 100,000 to max_tick_interval: so short
  // that a maximum chunk takes about a fifth of a tick at the measured
  // rate.
  uint32_t calculate_interval() const;

  uint32_t m_maxRate = 0;
  ThrottleList* m_throttleList;  // owned
};

}  // namespace vandrel

#endif
