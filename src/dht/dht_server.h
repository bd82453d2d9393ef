#ifndef VANDREL_DHT_DHT_SERVER_H
#define VANDREL_DHT_DHT_SERVER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "bandwidth/throttle_node.h"
#include "dht/krpc_wire.h"
#include "net/socket_datagram.h"
#include "ulex/priority_queue.h"
#include "ulex/socket_address.h"
#include "vandrel/hash_string.h"
#include "vandrel/rate.h"

namespace vandrel {

class DhtBucket;
class DhtRouter;
class DhtSearch;
class DhtTransaction;
class DhtTransactionPacket;
class DhtTransactionSearch;
class DownloadInfo;
class ThrottleList;
class TrackerDht;

// The KRPC server on the DHT's UDP socket: it answers ping, find_node,
// get_peers and announce_peer, sends our own queries as transactions keyed
// by the node's address, port and our random transaction id, matches
// replies and errors to them and times them out, runs the searches and
// announces, and sends through two queues (queries first) drained by the
// upload throttle. Nothing a remote node sends raises anything out of it:
// a bad packet is answered with a KRPC error, blamed on its sender, or
// dropped. What others can make it send is bounded: a query (or a packet
// that would get an error reply) is dropped unread while max_queued_replies
// answers wait to be sent, or when its address has had max_answers_per_second
// answers in the current second (of at most max_answered_addresses
// addresses a second), so that a flood neither fills memory nor reflects
// off us, and our own queries always go first.
class DhtServer : public SocketDatagram {
public:
  typedef std::map<uint64_t, DhtTransaction*> transaction_map;  // owned

  static constexpr unsigned int max_packet_size = 1500;  // what we send
  static constexpr unsigned int read_buffer_size = 2048;
  static constexpr unsigned int max_queued_replies = 1024;      // a read event's worth
  static constexpr unsigned int max_answers_per_second = 64;    // to one IPv4 address
  static constexpr unsigned int max_answered_addresses = 4096;  // in one second

  // Counts itself in the connection manager's sockets for its whole life.
  explicit DhtServer(DhtRouter* router);
  ~DhtServer() noexcept(false) override;

  DhtServer(const DhtServer&) = delete;
  DhtServer& operator=(const DhtServer&) = delete;

  // Opens a non-blocking datagram socket with address reuse bound to the
  // router's address and port. Throws resource_error "Could not allocate
  // datagram socket.", "Could not set listening port to reuse address." or
  // "Could not bind datagram socket.", leaving the server stopped, and
  // internal_error "DhtServer::start called while the server is running.".
  void start(int port);
  // Deletes every transaction (searches and announces end and report) and
  // closes the socket; nothing when stopped.
  void stop();
  bool is_active() const { return get_fd().is_valid(); }

  // Pings the node unless a transaction to its IPv4 address is in flight
  // or the address is no node's (0.0.0.0, broadcast, multicast, port 0).
  // id is the all-zero id when only the address is known (a contact): then
  // only a contact's ping to that address and port in this second holds
  // it back.
  void ping(const HashString& id, const sockaddr* sa);
  // A find_node search for target, seeded from bucket. A search that
  // sends nothing (no node, or the server stopped) ends at once.
  void find_node(const DhtBucket& bucket, const HashString& target);
  // An announce of info_hash on behalf of tracker, seeded from bucket; it
  // reports its end to the tracker, at once when it sends nothing.
  void announce(const DhtBucket& bucket, const HashString& info_hash, TrackerDht* tracker);
  // Ends the announces for info's hash (any when null) of tracker (any
  // when null); each reports its result to its tracker.
  void cancel_announce(DownloadInfo* info, const TrackerDht* tracker);
  // A node new to the routing table: a candidate of every search that is
  // still looking for nodes (has find_node queries out) and has had no
  // reply yet (its candidates may all be gone), which may query it at
  // once.
  void offer_node(const HashString& id, const sockaddr* sa);

  // Called by each maintenance pass: nothing has arrived since.
  void update() { m_networkUp = false; }

  // Queries counts every query that came from a sender (an id of at least
  // 20 bytes, not ours), answered or refused.
  uint32_t queries_received() const { return m_queriesReceived; }
  uint32_t queries_sent() const { return m_queriesSent; }
  uint32_t replies_received() const { return m_repliesReceived; }
  void reset_statistics();

  const Rate* upload_rate() const { return m_uploadNode.rate(); }
  const Rate* download_rate() const { return m_downloadNode.rate(); }

  // Where the traffic is counted from the next start(); the global
  // throttles' lists until set.
  void set_upload_throttle(ThrottleList* list) { m_uploadThrottle = list; }
  void set_download_throttle(ThrottleList* list) { m_downloadThrottle = list; }

  const transaction_map& transactions() const { return m_transactions; }
  size_t queued_replies() const { return m_lowQueue.size(); }

  // One datagram from an IPv4 address, as event_read hands it over:
  // answered, matched to a transaction, or dropped; nothing while
  // stopped. Never throws for anything the datagram holds.
  void process_datagram(const char* data, size_t size, const ulex::socket_address& from);

  void event_read() override;
  void event_write() override;
  void event_error() override {}

  // The time-out pass, public for the tests.
  void receive_timeout();

  ulex::priority_item* task_timeout() { return &m_taskTimeout; }

private:
  typedef std::deque<DhtTransactionPacket*> packet_queue;  // owned

  static constexpr unsigned int transaction_id_size = 2;  // bytes of our "t"
  static constexpr uint32_t reply_lifetime = 15;          // seconds a reply may wait
  static constexpr uint32_t timeout_check = 5;            // seconds to the next time-out pass
  static constexpr unsigned int max_reply_nodes = 8;

  // Address, port and transaction id, ordered in that order.
  static uint64_t transaction_key(const ulex::socket_address& sa, uint16_t id);
  // A transaction to the address's IPv4 address, any port.
  bool has_transaction_to_host(const ulex::socket_address& address) const;
  // A contact's ping (the all-zero id) to that address and port made in
  // this second.
  bool contact_pinged(const ulex::socket_address& address) const;

  void open_socket(int port);
  void clear_queues();
  // Whether an answer to the address may be queued now; counts it when
  // it may.
  bool may_answer(const ulex::socket_address& to);

  void process_query(const krpc_wire::Message& message, const ulex::socket_address& from);
  void process_response(const krpc_wire::Message& message, const ulex::socket_address& from);
  void process_error(const krpc_wire::Message& message, const ulex::socket_address& from);
  // A dht_error or bencode_error while handling a message: a query is
  // answered with the error, a reply blamed on its sender.
  void reject(const krpc_wire::Message& message, const ulex::socket_address& from, int code, const std::string& text);
  void parse_find_node_reply(DhtTransactionSearch* transaction, const std::string& nodes);
  void parse_get_peers_reply(DhtTransactionSearch* transaction, const krpc_wire::Message& message);
  // The compact forms of up to max_reply_nodes nodes nearest to id.
  std::string closest_nodes(const HashString& id);

  // The transaction that an answer with this "t" from sa is for, when its
  // query went out; end() otherwise.
  transaction_map::iterator find_sent_transaction(const ulex::socket_address& sa, const std::string& t);
  bool find_free_id(const ulex::socket_address& sa, uint16_t* id) const;

  // Sends the transaction's query at priority (see add_packet) when an id
  // is free and the query fits, and deletes the transaction otherwise.
  void add_transaction(std::unique_ptr<DhtTransaction> transaction, int priority);
  // The quick (stalled) or full time-out of a transaction, or a failure
  // to send it.
  void failed_transaction(transaction_map::iterator itr, bool quick);
  // Takes the transaction out of the map, then deletes it: a search may
  // end and report.
  void delete_transaction(transaction_map::iterator itr);
  // Deletes a transaction that got no usable answer; its find_node search
  // goes on with the next contacts.
  void drop_transaction(transaction_map::iterator itr);
  // A search query (find_node or get_peers) past the quick time-out whose
  // search has replies and nothing else to ask
  // (DhtSearch::is_waiting_on_stragglers).
  static bool is_given_up(const DhtTransaction* transaction, uint32_t now);

  // Sends the first queries of a new search; deletes it when none went.
  void start_search(DhtSearch* search);
  // Queries the search's next contacts while it yields them; an announce
  // whose lookup ended asks its closest nodes for peers.
  void find_node_next(DhtSearch* search);

  void send_reply(const std::string& t, const ulex::socket_address& to, const krpc_wire::ReplyFields& fields);
  void send_error(const std::string& t, const ulex::socket_address& to, int code, const std::string& text);
  // Queues a packet: priority 2 at the front of the high queue, 1 at its
  // back, 0 at the back of the low queue.
  void add_packet(DhtTransactionPacket* packet, int priority);
  void start_write();
  // Sends from the queue while the quota lasts; true when it emptied.
  bool process_queue(packet_queue* queue, uint32_t* quota);

  DhtRouter* m_router;
  packet_queue m_highQueue;  // queries
  packet_queue m_lowQueue;   // replies and errors
  transaction_map m_transactions;
  ulex::priority_item m_taskTimeout;

  ThrottleNode m_uploadNode{60};
  ThrottleNode m_downloadNode{60};
  ThrottleList* m_uploadThrottle;
  ThrottleList* m_downloadThrottle;

  uint32_t m_queriesReceived = 0;
  uint32_t m_queriesSent = 0;
  uint32_t m_repliesReceived = 0;
  bool m_networkUp = false;

  std::unordered_map<uint32_t, uint32_t> m_answers;  // by IPv4 address, in m_answersSecond
  uint32_t m_answersSecond = 0;
};

}  // namespace vandrel

#endif
