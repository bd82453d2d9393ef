#ifndef VANDREL_DHT_MANAGER_H
#define VANDREL_DHT_MANAGER_H

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vandrel/export.h"
#include "vandrel/rate.h"

namespace vandrel {

class DhtRouter;
class Object;
class Throttle;

// The client's handle on the DHT, reached through vandrel::dht_manager().
// It holds no DHT until initialize() gets a DHT cache (or an empty
// dictionary); the client then starts and stops the UDP server, adds
// bootstrap contacts, reads statistics and saves the cache for the next
// run with store_cache().
//
// The DHT cache, a bencoded dictionary:
//   "self_id"  the node's own id, 20 bytes;
//   "nodes"    a dictionary from 20-byte node ids to dictionaries with
//              "i" (the IPv4 address as a host-order number), "p" (the UDP
//              port) and "t" (when the node last replied, in seconds);
//   "contacts" a list of [host, port] lists, written only while the DHT
//              is still bootstrapping.
class VANDREL_EXPORT DhtManager {
public:
  struct statistics_type {
    statistics_type(const Rate& up, const Rate& down) : up_rate(up), down_rate(down) {}

    int cycle;  // 0 stopped, 1 bootstrapping, else 2 + maintenance passes
    const Rate& up_rate;
    const Rate& down_rate;
    int queries_received;
    int queries_sent;
    int replies_received;
    int num_nodes;
    int num_buckets;
    int num_peers;     // stored for other nodes' announces, all hashes
    int max_peers;     // in the largest table
    int num_trackers;  // info hashes with stored peers
  };

  DhtManager();
  // Stops the server and deletes the DHT.
  ~DhtManager();
  DhtManager(const DhtManager&) = delete;
  DhtManager& operator=(const DhtManager&) = delete;

  // Creates the DHT from a cache, binding to the connection manager's bind
  // address. Throws internal_error "DhtManager::initialize called with DHT
  // already active." the second time, bencode_error for a bad cache and
  // resource_error "Address not af_inet" for a bind address that is not
  // IPv4; a failed call leaves the manager uninitialized.
  void initialize(const Object& cache);

  // Opens the UDP socket on port (0: one the system chooses) and starts
  // the bootstrap. Throws internal_error "DhtManager::start called without
  // initializing first." and resource_error when the socket cannot be
  // opened or bound.
  void start(uint16_t port);
  // Closes the socket; the routing table stays for store_cache().
  void stop();

  // The DHT has been initialized.
  bool is_valid() const { return m_router != nullptr; }
  // Initialized and its socket is open.
  bool is_active() const;

  // Pings a node at the address with the given port (the port message of a
  // peer); nothing while the DHT is not running, or for an address that no
  // node has (0.0.0.0, 255.255.255.255, multicast, port 0).
  void add_node(const sockaddr* sa, int port);
  // Queues a bootstrap contact, a host name or address, while the DHT
  // bootstraps (at most 64, the oldest dropped); nothing otherwise.
  void add_node(const std::string& host, int port);

  // Fills container, a dictionary, with the DHT cache. Throws
  // internal_error "DhtManager::store_cache called but DHT not
  // initialized." before initialize().
  Object* store_cache(Object* container) const;

  // Require an initialized DHT: internal_error "DhtManager: DHT not
  // initialized." otherwise.
  statistics_type get_statistics() const;
  void reset_statistics();

  // The throttles the DHT's traffic counts against from the next start();
  // the global ones until then. Require an initialized, stopped DHT:
  // internal_error "DhtManager::set_upload_throttle() called while DHT
  // server active." (and the download counterpart) while it runs.
  void set_upload_throttle(Throttle* t);
  void set_download_throttle(Throttle* t);

  // The UDP port bound by the last start() (the one the system chose for
  // port 0), which the handshake advertises.
  uint16_t port() const { return m_port; }

  // Handshakes send the DHT port message only while this is true (the
  // default); each one sent is counted.
  bool can_receive_queries() const { return m_canReceive; }
  void set_can_receive(bool can_receive) { m_canReceive = can_receive; }
  uint32_t port_messages_sent() const { return m_portSent; }
  void inc_port_messages_sent() { m_portSent++; }

  // The routing table, for the library's own use.
  DhtRouter* router() const { return m_router.get(); }

private:
  void check_initialized() const;

  std::unique_ptr<DhtRouter> m_router;
  uint16_t m_port = 0;
  uint32_t m_portSent = 0;
  bool m_canReceive = true;
};

}  // namespace vandrel

#endif
