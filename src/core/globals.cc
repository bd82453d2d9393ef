/*
 * Defines the task queue and the clock that the library shares.
 */
#include "core/globals.h"

namespace vandrel {

ulex::priority_queue_default taskScheduler;
ulex::timer cachedTime;

}  // namespace vandrel
