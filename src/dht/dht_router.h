#ifndef VANDREL_DHT_DHT_ROUTER_H
#define VANDREL_DHT_DHT_ROUTER_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "dht/dht_node.h"
#include "dht/dht_server.h"
#include "ulex/priority_queue.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/hash_string.h"

namespace vandrel {

class DhtBucket;
class DhtTracker;
class DownloadInfo;
class Object;
class TrackerDht;

// Hashes a DHT id by its bytes 8 to 11.
struct DhtIdHash {
  size_t operator()(const HashString& id) const;
};

typedef std::unordered_map<HashString, DhtNode*, DhtIdHash> DhtNodeList;        // owns the nodes
typedef std::unordered_map<HashString, DhtTracker*, DhtIdHash> DhtTrackerList;  // owns the tables
typedef std::map<HashString, DhtBucket*> DhtBucketList;  // by each bucket's end id; owns the buckets

// The local DHT node: its identity (the DhtNode base: own id, the bind
// address, and as bucket the one holding the own id), the routing table of
// known nodes in k-buckets with their health, the bootstrap from contacts,
// maintenance every 15 minutes, the announce tokens and the peers stored
// for info hashes. It owns the KRPC server and makes its node-level
// decisions. Times are seconds of cachedTime.
class DhtRouter : public DhtNode {
public:
  static constexpr uint32_t timeout_bootstrap_retry = 60;     // seconds
  static constexpr uint32_t timeout_bootstrap_growing = 15;   // the next pass while the table grows
  static constexpr uint32_t timeout_update = 900;             // maintenance period
  static constexpr uint32_t timeout_remove_node = 14399;      // a bad node older than this goes
  static constexpr uint32_t timeout_peer_announce = 1800;     // age of stored peers kept
  static constexpr unsigned int num_bootstrap_complete = 32;  // nodes that end the bootstrap
  static constexpr unsigned int num_bootstrap_contacts = 64;  // contacts queued at most
  static constexpr unsigned int max_bootstrap_per_pass = 8;   // contacts resolved per pass
  static constexpr unsigned int size_token = 8;
  static constexpr unsigned int max_trackers = 2048;         // info hashes with stored peers
  static constexpr unsigned int max_peers_total = 32768;     // stored peers over all of them
  static constexpr unsigned int max_candidates = 64;         // unknown queriers kept for a ping
  static constexpr unsigned int max_prompt_candidates = 32;  // pinged at once per timeout_candidate
  static constexpr uint32_t timeout_candidate = 15;          // seconds

  // From the DHT cache (a dictionary, see DhtManager) and the address to
  // bind the socket to. Without "self_id" the own id is random, and so are
  // the token secrets (OpenSSL's generator: internal_error when it fails).
  // Cached nodes at an address that is no node's, or with our own id, are
  // skipped; fewer than 32 nodes keep a contact queue of the cached
  // "contacts". Throws bencode_error "Wrong object type.", "Loading cache:
  // Invalid ID." or "Loading cache: Invalid node hash." for a bad cache,
  // resource_error "Address not af_inet" for a bind address that is not
  // IPv4.
  DhtRouter(const Object& cache, const sockaddr* bind_address);
  ~DhtRouter() noexcept(false);

  DhtRouter(const DhtRouter&) = delete;
  DhtRouter& operator=(const DhtRouter&) = delete;

  // Starts the server on port (resource_error when it cannot) and the
  // bootstrap 1 s later; a table that has fallen below 32 nodes since the
  // last bootstrap bootstraps again.
  void start(int port);
  // Unschedules the passes, abandons pending lookups of contacts and
  // stops the server; the tables stay.
  void stop();
  bool is_active() const { return m_server.is_active(); }

  DhtServer* server() { return &m_server; }

  // Pings the address with its port replaced by port, expecting any id;
  // nothing while the server is stopped, for an address that is not IPv4
  // or no node's (AvailableList::is_peer_address), or a port outside 1 to
  // 65535. A known node at that IPv4 address moves to that port.
  void contact(const sockaddr* sa, int port);
  // While the server runs, a dotted IPv4 address is pinged at once
  // (contact()). While bootstrapping, the contact is (also) queued for the
  // next pass (the oldest of 64 goes first); otherwise a host name is
  // resolved and pinged at once while the server runs.
  void add_contact(const std::string& host, int port);

  // Starts a DHT announce of info's hash for tracker, reported to it.
  void announce(DownloadInfo* info, TrackerDht* tracker);
  // Ends the announces for info's hash (any when null) of tracker (any
  // when null).
  void cancel_announce(DownloadInfo* info, const TrackerDht* tracker);

  // Node bookkeeping for the server. The known node, the router itself for
  // the own id, or null.
  DhtNode* get_node(const HashString& id);
  // The known node with the address's IPv4 address (any port), or null:
  // the table holds at most one node per IPv4 address.
  DhtNode* find_node(const ulex::socket_address* sa);
  DhtBucketList::iterator find_bucket(const HashString& id) { return m_routingTable.lower_bound(id); }
  const DhtBucketList& routing_table() const { return m_routingTable; }
  const DhtNodeList& nodes() const { return m_nodes; }

  // Whether a new node with this id would be kept.
  bool want_node(const HashString& id);

  // A query came from the node / it replied / a query to it timed out.
  // Each returns the node when it is (still) known with that IPv4
  // address, else null. An address that is no node's never enters the
  // table, nor a second node at one IPv4 address.
  //
  // A node that replies (to a query sent to its address and port) and is
  // known by its id moves to that port. One that is not known takes the
  // place of the node known at its IPv4 address when that one is not
  // good, missed a reply or sits on the same port (a node that took a new
  // id), or when contacted is set: the reply came to a ping of a contact
  // we were given. A node that enters the table ends a first bootstrap
  // wait at once and joins the searches under way (DhtServer::offer_node).
  //
  // node_queried makes a node it wants but does not know a candidate (at
  // most max_candidates, one per IPv4 address, the oldest dropped first).
  // The first max_prompt_candidates of every timeout_candidate seconds are
  // pinged at once and enter the table when they reply. Past that we are
  // flooded with newcomers: until the period ends, a candidate's reply to
  // a ping (node_replied_to_ping) admits nothing; each candidate is pinged
  // again once it has waited timeout_candidate seconds, when it is still
  // wanted, and enters when it replies to that (the candidate is dropped
  // when that ping has timed out). So queriers that do not stay put
  // nothing into the table whatever their number, and cost a bounded
  // number of pings. node_replied, for replies to the queries of
  // our searches, adds any node it wants.
  DhtNode* node_queried(const HashString& id, const sockaddr* sa);
  DhtNode* node_replied(const HashString& id, const sockaddr* sa, bool contacted = false);
  DhtNode* node_replied_to_ping(const HashString& id, const sockaddr* sa, bool contacted = false);
  DhtNode* node_inactive(const HashString& id, const sockaddr* sa);
  // The node sent something invalid: it is forgotten (never the own id).
  void node_invalid(const HashString& id);

  // The compact forms (26 bytes each) of the nodes that are not bad
  // nearest to id, from its bucket outwards, written from buffer up to at
  // most buffer_end; returns the end of what was written. Requires a
  // multiple of 26 bytes: throws internal_error
  // "DhtRouter::store_closest_nodes wrote past buffer end." before an
  // entry that would not fit.
  char* store_closest_nodes(const HashString& id, char* buffer, char* buffer_end);

  // The 8-byte token for the address's IPv4 address (any port) under the
  // current secret; valid under the current or the previous one.
  std::string make_token(const sockaddr* sa) const;
  bool token_valid(const std::string& token, const sockaddr* sa) const;

  // The peer table of an info hash, or null when there is none and create
  // is false; with create, an empty table is made when there is none.
  // Peers enter the store through store_peer(), which keeps its limits.
  DhtTracker* get_tracker(const HashString& hash, bool create);

  // Records an announce of the peer (IPv4 address in network byte order,
  // port) for the hash, as DhtTracker::add_peer does, within the store's
  // limits: at max_trackers tables a new hash replaces the table with the
  // oldest entry, and at max_peers_total entries the oldest entry of all
  // makes room.
  void store_peer(const HashString& hash, uint32_t address, int port);
  const DhtTrackerList& trackers() const { return m_trackers; }

  // Writes the cache keys into container, a dictionary.
  Object* store_cache(Object* container) const;

  // 0 before the first bootstrap pass, 1 while bootstrapping, then 2 and
  // one more per maintenance pass.
  int refresh_count() const { return m_numRefresh; }
  bool is_bootstrapping() const { return m_contacts != nullptr; }
  const std::deque<std::pair<std::string, int>>* contacts() const { return m_contacts.get(); }

  DhtManager::statistics_type get_statistics() const;
  void reset_statistics() { m_server.reset_statistics(); }

  // The timed passes, public for the tests: the bootstrap (every 60 s,
  // every 15 s while the table grew since the last pass, until 32 nodes
  // are known; each refreshes the own bucket and every other that has
  // room), then maintenance (every 15 minutes).
  void receive_timeout_bootstrap();
  void receive_timeout();
  // Pings the candidates that have waited timeout_candidate seconds and
  // are still wanted; scheduled while candidates wait.
  void receive_timeout_candidates();

  ulex::priority_item* task_timeout() { return &m_taskTimeout; }
  size_t num_candidates() const { return m_candidates.size(); }

private:
  typedef std::array<char, 16> secret_type;
  typedef std::pair<std::string, int> contact_type;
  typedef ConnectionManager::slot_resolver_result_type resolver_slot;

  // A node that queried us and that we do not know yet.
  struct Candidate {
    HashString id;
    ulex::socket_address address;
    uint32_t seen;  // when it queried us
    bool waited;    // pinged after timeout_candidate seconds; its reply admits it
  };
  typedef std::deque<Candidate> candidate_list;  // oldest first

  void load_cache(const Object& cache);
  void clear();

  DhtNode* add_node_to_list(DhtNode* node);
  bool add_node_to_bucket(DhtNode* node);
  void delete_node(const DhtNodeList::iterator& itr);
  DhtBucketList::iterator split_bucket(const DhtBucketList::iterator& itr, DhtNode* node);
  // A reply, or a query from a node that has replied before: good, active,
  // seen now, and its bucket touched.
  void node_seen(DhtNode* node);
  // Whether a new node at address may enter, making room when the node
  // known there gives way (node_replied).
  bool free_host(const ulex::socket_address& address, bool contacted);
  void node_added(DhtNode* node);
  void ping(const HashString& id, const sockaddr* sa);
  void add_candidate(const HashString& id, const sockaddr* sa);
  candidate_list::iterator find_candidate(const ulex::socket_address& sa);
  // More than max_prompt_candidates candidates came in this period.
  bool is_flooded() const;
  void schedule_candidates();

  void bootstrap();
  void bootstrap_bucket(const DhtBucket* bucket);
  void receive_task();
  void resolve(const contact_type& contact);
  void receive_resolved(const sockaddr* sa, int error, uint32_t request, int port);
  void schedule(uint32_t seconds);

  static secret_type random_secret();
  std::string token_for(const secret_type& secret, const sockaddr* sa) const;

  void make_room_for_tracker();
  void make_room_for_peer();
  void delete_tracker(const DhtTrackerList::iterator& itr);
  void prune_trackers();

  ulex::priority_item m_taskTimeout;  // runs receive_task
  bool m_bootstrapPass = true;        // the next pass bootstraps, else maintains
  size_t m_bootstrapNodes = 0;        // nodes known at the last bootstrap pass
  DhtServer m_server;
  DhtNodeList m_nodes;
  std::unordered_map<uint32_t, DhtNode*> m_nodeAddresses;  // the nodes by IPv4 address
  DhtBucketList m_routingTable;
  DhtTrackerList m_trackers;
  std::unique_ptr<std::deque<contact_type>> m_contacts;  // while bootstrapping
  int m_numRefresh = 0;
  secret_type m_curToken;
  secret_type m_prevToken;

  // Lookups of bootstrap contacts that the resolver answers later, by
  // request number; disconnected when the server stops.
  std::map<uint32_t, resolver_slot*> m_resolving;
  uint32_t m_nextRequest = 0;

  size_t m_numPeers = 0;  // entries over all peer tables

  candidate_list m_candidates;
  ulex::priority_item m_taskCandidates;  // runs receive_timeout_candidates
  uint32_t m_candidatePeriod = 0;        // when the current period began
  uint32_t m_candidatesInPeriod = 0;
};

}  // namespace vandrel

#endif
