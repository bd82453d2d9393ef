/*
 * Reads the system's wall clock as a timer in microseconds.
 */
#include "ulex/timer.h"

#include <sys/time.h>

namespace ulex {

timer
timer::current() {
  timeval t;
  gettimeofday(&t, nullptr);

  return timer_from_timeval(t.tv_sec, t.tv_usec);
}

}  // namespace ulex
