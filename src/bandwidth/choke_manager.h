#ifndef VANDREL_BANDWIDTH_CHOKE_MANAGER_H
#define VANDREL_BANDWIDTH_CHOKE_MANAGER_H

#include <cstdint>

namespace vandrel {

// Which peers of a download are unchoked, within a maximum. No peer is
// choked or unchoked yet; it keeps the limit.
class ChokeManager {
public:
  ChokeManager() = default;
  ChokeManager(const ChokeManager&) = delete;
  ChokeManager& operator=(const ChokeManager&) = delete;

  uint32_t size_unchoked() const { return 0; }
  uint32_t size_queued() const { return 0; }

  // The largest unsigned value means unlimited.
  uint32_t max_unchoked() const { return m_maxUnchoked; }
  void set_max_unchoked(uint32_t n) { m_maxUnchoked = n; }

  // Unchokes or chokes peers until the maximum is respected.
  void balance() {}

private:
  uint32_t m_maxUnchoked = ~uint32_t();
};

}  // namespace vandrel

#endif
