#ifndef VANDREL_DHT_MANAGER_H
#define VANDREL_DHT_MANAGER_H

namespace vandrel {

// The client's handle on the distributed hash table, reached through
// vandrel::dht_manager(). The DHT stays off until the client starts it; it
// cannot be started yet.
class DhtManager {
public:
  DhtManager() = default;
  DhtManager(const DhtManager&) = delete;
  DhtManager& operator=(const DhtManager&) = delete;

  bool is_active() const { return false; }
};

} // namespace vandrel

#endif
