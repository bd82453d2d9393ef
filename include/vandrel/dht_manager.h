#ifndef VANDREL_DHT_MANAGER_H
#define VANDREL_DHT_MANAGER_H

#include <string>

#include "vandrel/export.h"

namespace vandrel {

// The client's handle on the distributed hash table, reached through
// vandrel::dht_manager(). The DHT stays off until the client starts it; it
// cannot be started yet.
class VANDREL_EXPORT DhtManager {
public:
  DhtManager() = default;
  DhtManager(const DhtManager&) = delete;
  DhtManager& operator=(const DhtManager&) = delete;

  // The DHT has been initialized: it has a routing table.
  bool is_valid() const { return false; }
  bool is_active() const { return false; }

  // Queues a bootstrap contact while the DHT bootstraps.
  void add_node(const std::string&, int) {}
};

}  // namespace vandrel

#endif
