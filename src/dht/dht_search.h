#ifndef VANDREL_DHT_DHT_SEARCH_H
#define VANDREL_DHT_DHT_SEARCH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dht/dht_node.h"
#include "vandrel/hash_string.h"

namespace vandrel {

class DhtBucket;
class DhtTransactionSearch;
class TrackerDht;

// Orders nodes by XOR distance of their ids to a target, closest first;
// equal ids are equivalent.
class dht_compare_closer {
public:
  explicit dht_compare_closer(const HashString& target) : m_target(target) {}

  bool operator()(const DhtNode* a, const DhtNode* b) const;

  const HashString& target() const { return m_target; }

private:
  HashString m_target;
};

// One iterative lookup of the nodes closest to a target: the candidates,
// copies of their own (id and address) ordered by distance, of which the
// server queries the next one while fewer than the concurrency limit are
// in flight. In a search node, pinged means a query is out, good that it
// replied and bad that its query failed. The search owns its nodes, not
// its transactions; once started it is deleted by the last of its
// transactions to go (DhtTransactionSearch).
class DhtSearch : private std::map<DhtNode*, DhtSearch*, dht_compare_closer> {
public:
  typedef std::map<DhtNode*, DhtSearch*, dht_compare_closer> base_type;  // the nodes are owned
  using base_type::begin;
  using base_type::empty;
  using base_type::end;
  using base_type::iterator;
  using base_type::size;

  static constexpr unsigned int max_contacts = 18;     // candidates kept after a trim
  static constexpr unsigned int max_announce = 8;      // nodes asked for peers
  static constexpr unsigned int min_good_seeds = 8;    // not bad seeds wanted beside max_contacts
  static constexpr unsigned int base_concurrency = 3;  // queries in flight at once

  // Seeds the search with add_contacts(bucket). Throws resource_error
  // "Address not af_inet" for a node whose address is not IPv4.
  DhtSearch(const HashString& target, const DhtBucket& bucket);
  // Deletes the search nodes. Throws internal_error "DhtSearch::~DhtSearch
  // called with pending transactions." while queries are out and
  // "DhtSearch::~DhtSearch with invalid concurrency limit." when the limit
  // is not back at base_concurrency.
  virtual ~DhtSearch() noexcept(false);

  DhtSearch(const DhtSearch&) = delete;
  DhtSearch& operator=(const DhtSearch&) = delete;

  virtual bool is_announce() const { return false; }

  const HashString& target() const { return m_target; }

  // Adds a candidate; false, changing nothing, when one with that id is
  // there already. Throws resource_error "Address not af_inet" unless sa
  // is IPv4.
  bool add_contact(const HashString& id, const sockaddr* sa);
  // Offers the nodes of bucket, then of the buckets nearer to our own id,
  // then of those farther, bad ones only until max_contacts were added,
  // and stops once max_contacts were added of which min_good_seeds were
  // not bad.
  void add_contacts(const DhtBucket& bucket);

  // The next node to query, marked pinged and counted; end() while the
  // concurrency limit is reached or no uncontacted candidate is left.
  // A contact added since the last call first trims the candidates.
  iterator get_contact();
  // Keeps the pinged nodes, the max_contacts closest (none when final)
  // and, for an announce, the max_announce closest good ones; deletes the
  // others.
  void trim(bool final);
  // Records the outcome of the node's query: good, or bad on failure.
  // Throws internal_error "DhtSearch::node_status called for
  // invalid/inactive node." unless the node is pinged.
  void node_status(iterator node, bool success);

  // Neither pinged, nor good, nor bad.
  static bool node_uncontacted(const DhtNode* node);

  uint32_t num_pending() const { return m_pending; }
  uint32_t num_contacted() const { return m_contacted; }
  uint32_t num_replied() const { return m_replied; }
  uint32_t concurrency() const { return m_concurrency; }
  bool is_pending() const { return m_pending != 0; }

  // The server sent the first queries: from now on the search ends with
  // its last transaction.
  bool is_started() const { return m_started; }
  void set_started() { m_started = true; }
  // No transaction of this search exists.
  bool has_no_transactions() const { return m_transactions == 0; }
  // Some node replied and no candidate is left to ask: only the queries
  // out keep the search going.
  bool is_waiting_on_stragglers() const { return m_replied != 0 && m_next == end() && !m_restart; }

protected:
  uint32_t m_pending = 0;    // queries in flight
  uint32_t m_contacted = 0;  // nodes queried; in the announce phase, asked for peers
  uint32_t m_replied = 0;    // reset when the announce phase starts
  bool m_started = false;
  iterator m_next;  // the next node to query, or end()

private:
  friend class DhtTransactionSearch;

  iterator delete_node(iterator itr);  // the position after it

  uint32_t m_concurrency = base_concurrency;  // raised by stalled and get_peers queries
  bool m_restart = false;                     // a contact was added since the last trim
  HashString m_target;
  uint32_t m_transactions = 0;  // DhtTransactionSearch objects of this search, completed or not
};

// A search for an info hash on behalf of a DHT tracker: after the lookup
// it asks the closest good nodes for peers (get_peers), hands the peers to
// the tracker and announces our port to each node that gave a token. Its
// end reports the result to the tracker.
class DhtAnnounce : public DhtSearch {
public:
  DhtAnnounce(const HashString& info_hash, const DhtBucket& bucket, TrackerDht* tracker)
      : DhtSearch(info_hash, bucket),
        m_tracker(tracker) {}
  // Reports to the tracker: success when a node replied to get_peers;
  // "No DHT nodes available for peer search." when no node was contacted,
  // "DHT search unsuccessful." when the lookup found no node to ask for
  // peers, "Announce failed" when none of those replied. Throws
  // internal_error "DhtAnnounce::~DhtAnnounce called while announce not
  // complete." before the start or while queries are out.
  ~DhtAnnounce() noexcept(false) override;

  bool is_announce() const override { return true; }

  const TrackerDht* tracker() const { return m_tracker; }

  // Begins the get_peers phase: keeps the max_announce closest good
  // nodes, marks them pinged and counts them as pending and contacted;
  // returns the first (each is to be asked), or end() when none is left.
  // Throws internal_error "DhtSearch::start_announce called in
  // inconsistent state." unless started with nothing pending.
  iterator start_announce();

  // The "values" of a get_peers reply, for the tracker.
  void receive_peers(const std::vector<std::string>& values);
  // Reports replied and contacted to the tracker.
  void update_status();

private:
  TrackerDht* m_tracker;
};

}  // namespace vandrel

#endif
