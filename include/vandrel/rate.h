#ifndef VANDREL_RATE_H
#define VANDREL_RATE_H

#include <cstdint>

namespace vandrel {

// Bytes per second over a sliding window of whole seconds. No traffic is
// metered yet, so every rate reads 0.
class Rate {
public:
  explicit Rate(int32_t span) : m_span(span) {}

  uint32_t rate() const { return 0; }
  uint64_t total() const { return 0; }
  int32_t span() const { return m_span; }

  // Counts bytes transferred now; nothing is metered yet.
  void insert(uint64_t) {}

  // Forgets every sample.
  void reset() {}

private:
  int32_t m_span;  // seconds
};

} // namespace vandrel

#endif
