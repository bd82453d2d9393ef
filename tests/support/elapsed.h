#ifndef VANDREL_TESTS_SUPPORT_ELAPSED_H
#define VANDREL_TESTS_SUPPORT_ELAPSED_H

// Time that tests measure on the steady clock.

#include <chrono>

// The seconds from start until now.
inline double
seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#endif
