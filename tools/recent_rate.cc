#include "recent_rate.h"

namespace vandrel_cli {

void
RecentRate::sample(clock::time_point time, uint64_t count) {
  if (!m_samples.empty() && count < m_samples.back().second)
    m_samples.clear();
  m_samples.emplace_back(time, count);

  // One sample at or before the window's start stays, so that the rate
  // spans the whole window.
  const clock::time_point start = time - m_window;
  while (m_samples.size() > 2 && m_samples[1].first <= start)
    m_samples.pop_front();
}

uint64_t
RecentRate::rate() const {
  if (m_samples.size() < 2)
    return 0;
  const auto elapsed = std::chrono::duration<double>(m_samples.back().first - m_samples.front().first).count();
  if (elapsed <= 0)
    return 0;
  return static_cast<uint64_t>((m_samples.back().second - m_samples.front().second) / elapsed);
}

}  // namespace vandrel_cli
