#ifndef VANDREL_TESTS_SUPPORT_TRANSFER_WATCH_H
#define VANDREL_TESTS_SUPPORT_TRANSFER_WATCH_H

// Waits for a transfer between programs that a test started, bounded in
// time and ended early when it stalls, and what the status lines of
// "vandrel get" tell of it.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "support/elapsed.h"

// How a wait for a transfer ended.
struct Outcome {
  bool done = false;
  double seconds = 0;    // from the start of the wait to done, or to its end
  double progress = -1;  // the last share seen, 0 to 1
  std::string why;       // why it ended without done

  std::string describe() const {
    char text[160];
    std::snprintf(text, sizeof(text), "%s after %.1f s at %.1f %%", done ? "done" : why.c_str(), seconds,
                  progress * 100);
    return text;
  }
};

// Polls progress (0 to 1, or below 0 for not known yet) and done every
// 100 ms from start, until done, limit seconds have passed, progress has
// not grown for stall seconds, or (when given) ended says that the program
// has ended without being done.
inline Outcome
watch(std::chrono::steady_clock::time_point start, double limit, const std::function<double()>& progress,
      const std::function<bool()>& done, double stall = 60, const std::function<bool()>& ended = nullptr) {
  Outcome outcome;
  std::chrono::steady_clock::time_point grew = std::chrono::steady_clock::now();
  for (;;) {
    const double now = progress();
    if (now > outcome.progress) {
      outcome.progress = now;
      grew = std::chrono::steady_clock::now();
    }
    if (done()) {
      outcome.done = true;
      outcome.progress = 1;
      break;
    }
    if (ended && ended()) {
      outcome.why = "ended without completing";
      break;
    }
    if (seconds_since(start) >= limit) {
      outcome.why = "not done within the limit of " + std::to_string(int(limit)) + " s";
      break;
    }
    if (seconds_since(grew) >= stall) {
      outcome.why = "stalled, no progress for " + std::to_string(int(stall)) + " s,";
      break;
    }
    ::usleep(100000);
  }
  outcome.seconds = seconds_since(start);
  return outcome;
}

// The share of the last status line in the output of "vandrel get", 0 to
// 1, -1 before one shows a share.
inline double
last_progress(const std::string& log) {
  const size_t percent = log.rfind('%');
  if (percent == std::string::npos)
    return -1;
  size_t start = percent;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(log[start - 1])) || log[start - 1] == '.'))
    --start;
  return std::atof(log.c_str() + start) / 100;
}

// Whether the output of "vandrel get" shows its torrent complete.
inline bool
shows_done(const std::string& log) {
  return log.find("ETA done") != std::string::npos;
}

#endif
