#ifndef ULEX_TIMER_H
#define ULEX_TIMER_H

#include <cstdint>

namespace ulex {

// Microseconds since the Unix epoch. The value 0 means "no time set" and is
// never a valid due time.
class timer {
public:
  constexpr timer() : m_time(0) {}
  constexpr timer(int64_t usec) : m_time(usec) {}

  constexpr int64_t usec() const { return m_time; }
  // Whole seconds, truncating toward zero.
  constexpr int64_t seconds() const { return m_time / 1000000; }
  constexpr timer round_seconds() const { return timer((m_time / 1000000) * 1000000); }

  static constexpr timer from_seconds(int64_t seconds) { return timer(seconds * 1000000); }
  static timer current();

  constexpr timer operator+(const timer& t) const { return timer(m_time + t.m_time); }
  constexpr timer operator-(const timer& t) const { return timer(m_time - t.m_time); }

  constexpr bool operator==(const timer& t) const { return m_time == t.m_time; }
  constexpr bool operator!=(const timer& t) const { return m_time != t.m_time; }
  constexpr bool operator<(const timer& t) const { return m_time < t.m_time; }
  constexpr bool operator>(const timer& t) const { return m_time > t.m_time; }
  constexpr bool operator<=(const timer& t) const { return m_time <= t.m_time; }
  constexpr bool operator>=(const timer& t) const { return m_time >= t.m_time; }

private:
  int64_t m_time;
};

// The microsecond value of a gettimeofday reading.
constexpr timer
timer_from_timeval(int64_t seconds, int64_t useconds) {
  return timer(seconds * 1000000 + useconds % 1000000);
}

}  // namespace ulex

#endif
