/*
 * Measures throughput over a sliding window, keeping one byte sum per second, newest in front.
 * m_current holds the sum of the kept samples. Both rate() and insert() drop expired samples
 * first, so the rate falls after idle time without a timer.
 */
#include "vandrel/rate.h"

#include "core/globals.h"
#include "vandrel/exceptions.h"

namespace vandrel {

static constexpr uint64_t max_window_bytes = uint64_t(1) << 40;
static constexpr uint64_t max_insert_bytes = uint64_t(1) << 28;

static int32_t
current_second() {
  return static_cast<int32_t>(cachedTime.seconds());
}

uint32_t
Rate::rate() const {
  discard_old();
  return static_cast<uint32_t>(m_current / m_span);
}

void
Rate::insert(uint64_t bytes) {
  discard_old();

  if (m_current > max_window_bytes || bytes > max_insert_bytes)
    throw internal_error("Rate::insert(bytes) received out-of-bounds values..");

  const int32_t now = current_second();

  if (!m_samples.empty() && m_samples.front().first == now)
    m_samples.front().second += bytes;
  else
    m_samples.emplace_front(now, bytes);

  m_total += bytes;
  m_current += bytes;
}

void
Rate::reset() {
  m_samples.clear();
  m_current = 0;
  m_total = 0;
}

void
Rate::discard_old() const {
  // With a span of 20 at second 100, a sample from second 80 stays and one from 79 goes.
  const int32_t first = current_second() - m_span;

  while (!m_samples.empty() && m_samples.back().first < first) {
    m_current -= m_samples.back().second;
    m_samples.pop_back();
  }
}

}  // namespace vandrel
