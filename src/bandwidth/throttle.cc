#include "vandrel/throttle.h"

namespace vandrel {

Throttle*
Throttle::create_throttle() {
  return new Throttle;
}

void
Throttle::destroy_throttle(Throttle* throttle) {
  delete throttle;
}

} // namespace vandrel
