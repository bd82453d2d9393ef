#ifndef VANDREL_CORE_GLOBALS_H
#define VANDREL_CORE_GLOBALS_H

#include "ulex/priority_queue.h"
#include "ulex/timer.h"

namespace vandrel {

// Every timed task of the library.
extern ulex::priority_queue_default taskScheduler;

// The clock as last read by initialize(), next_timeout() or perform(); the
// library takes the present time from here instead of asking the system.
extern ulex::timer cachedTime;

}  // namespace vandrel

#endif
