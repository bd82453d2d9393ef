#ifndef VANDREL_THROTTLE_H
#define VANDREL_THROTTLE_H

#include <cstdint>

#include "vandrel/rate.h"

namespace vandrel {

// A bandwidth limiter. The library's global upload and download throttles
// are of this class; limits are not enforced yet.
class Throttle {
public:
  // A new root throttle without limit, owned by the caller.
  static Throttle* create_throttle();
  static void destroy_throttle(Throttle* throttle);

  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Bytes per second; 0 means unlimited.
  uint32_t max_rate() const { return m_maxRate; }

  // The bytes that went through this throttle.
  const Rate* rate() const { return &m_rate; }

protected:
  Throttle() = default;
  ~Throttle() = default;

private:
  uint32_t m_maxRate = 0;
  Rate m_rate{60};
};

} // namespace vandrel

#endif
