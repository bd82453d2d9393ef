#ifndef VANDREL_RATE_H
#define VANDREL_RATE_H

#include <cstdint>
#include <deque>
#include <utility>

#include "vandrel/export.h"

namespace vandrel {

// Bytes per second over a sliding window of whole seconds of the library's
// clock. The samples of the seconds that left the window are dropped
// whenever the rate is read or bytes are counted.
class VANDREL_EXPORT Rate {
public:
  // The window is span seconds long; span must be above 0.
  explicit Rate(int32_t span) : m_span(span) {}

  // The bytes within the window divided by the span.
  uint32_t rate() const;
  // Every byte counted since construction or the last reset().
  uint64_t total() const { return m_total; }
  int32_t span() const { return m_span; }

  // Counts bytes transferred in the present second. Throws internal_error
  // when more than 2^28 bytes come at once or the window holds more than
  // 2^40 bytes.
  void insert(uint64_t bytes);

  // Forgets every sample and the total: the rate is as new.
  void reset();

private:
  typedef std::pair<int32_t, uint64_t> sample_type;  // (second, bytes)

  // Drops the samples older than span seconds.
  void discard_old() const;

  mutable std::deque<sample_type> m_samples;  // the newest at the front
  mutable uint64_t m_current = 0;             // bytes within the window
  uint64_t m_total = 0;
  int32_t m_span;  // seconds
};

}  // namespace vandrel

#endif
