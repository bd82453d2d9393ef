/*
 * Takes KRPC messages in and out of one UDP socket. Input runs from event_read through
 * process_datagram to a handler for queries, replies or errors. Output is put in one of two packet
 * queues, and start_write then asks the poll and the upload throttle for the event_write that
 * drains them. Both directions share the transaction map: a transaction holds a pointer to its
 * packet until the query has been sent, and from then on a reply, an error or receive_timeout
 * settles it. Searches live through their transactions, so settling one may start more queries, or
 * end the search and report to its tracker, which can change the map or stop the server in the
 * middle of a loop.
 */
#include "dht/dht_server.h"

#include <algorithm>
#include <memory>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <set>

#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "core/manager.h"
#include "dht/dht_router.h"
#include "dht/dht_search.h"
#include "dht/dht_tracker.h"
#include "dht/dht_transaction.h"
#include "download/download_info.h"
#include "net/available_list.h"
#include "net/socket_address_compact.h"
#include "ulex/functional.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"
#include "vandrel/throttle.h"

namespace vandrel {

namespace {

// Reads at most this many datagrams per read event, so that a flood cannot
// hold the loop; the poll reports the rest at once.
constexpr unsigned int max_reads_per_event = 1024;

// Whole seconds of the cached clock, cut to 32 bits, the unit in which ages, time-outs and the
// answer limit are compared here.
uint32_t
now_seconds() {
  return uint32_t(cachedTime.seconds());
}

// The id comes from OpenSSL's generator, so that a host that did not receive the query can hardly
// guess which id its answer must carry. The first byte is the high one: 0x12 and 0x34 give 0x1234.
uint16_t
random_transaction_id() {
  unsigned char bytes[2];
  // RAND_bytes returns 1 on success alone; after any other result the bytes must not be used.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1)
    throw internal_error("DhtServer: no random bytes for a transaction id.");
  return uint16_t(bytes[0] << 8 | bytes[1]);
}

}  // namespace

// The global manager must already have its throttles and its connection manager, as all three are
// used here. No socket exists until start().
DhtServer::DhtServer(DhtRouter* router)
    : m_router(router),
      m_uploadThrottle(manager->upload_throttle()->throttle_list()),
      m_downloadThrottle(manager->download_throttle()->throttle_list()) {
  m_taskTimeout.set_slot(ulex::mem_fn(this, &DhtServer::receive_timeout));
  m_uploadNode.slot_activate() = [this] { receive_throttle_up_activate(); };
  manager->connection_manager()->inc_socket_count();
}

// stop() ends searches, and their reports run code outside this class. Destructors are noexcept by
// default, so without noexcept(false) an exception from there would terminate the program.
DhtServer::~DhtServer() noexcept(false) {
  stop();
  manager->connection_manager()->dec_socket_count();
}

void
DhtServer::start(int port) {
  if (is_active())
    throw internal_error("DhtServer::start called while the server is running.");

  // Comes first because it can throw: a failed start then leaves nothing registered with the
  // throttle or the poll.
  open_socket(port);

  Poll* poll = manager->poll();
  // The download node stays in its list for as long as the server runs, while start_write and
  // event_write insert and erase the upload node as packets come and go.
  m_downloadThrottle->insert(&m_downloadNode);
  poll->open(this);
  poll->insert_read(this);
  poll->insert_error(this);
}

void
DhtServer::open_socket(int port) {
  SocketFd fd;
  const char* failure = nullptr;
  // A copy, so that setting the port does not touch the router's own address.
  ulex::socket_address address = *m_router->address();
  address.set_port(uint16_t(port));

  // A descriptor the poll cannot watch is as good as none.
  if (!fd.open_datagram() || !fd.set_nonblock() || uint32_t(fd.get_fd()) >= manager->poll()->open_max())
    failure = "Could not allocate datagram socket.";
  else if (!fd.set_reuse_address(true))
    failure = "Could not set listening port to reuse address.";
  else if (!fd.bind(address))
    failure = "Could not bind datagram socket.";

  // The tests above stop at the first step that fails, which picks the message. If opening itself
  // failed there is no descriptor to close.
  if (failure != nullptr) {
    if (fd.is_valid())
      fd.close();
    throw resource_error(failure);
  }

  // Until here the descriptor belongs to the local variable; is_active() turns true with this
  // call, once the socket is bound.
  set_fd(fd);
}

void
DhtServer::stop() {
  // Makes a second stop() harmless, such as the destructor's after an explicit one.
  if (!is_active())
    return;

  // Each search ends with its last transaction and reports to its tracker.
  while (!m_transactions.empty())
    delete_transaction(m_transactions.begin());

  // With the map empty there is nothing left to time out; start_write queues the task again once
  // there are transactions.
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
  m_uploadThrottle->erase(&m_uploadNode);
  m_downloadThrottle->erase(&m_downloadNode);

  // Must precede the close: the system may hand the same descriptor number to the next socket
  // opened, and the poll would then still hold this server's entry for it.
  remove_from_poll();

  get_fd().close();
  // is_active() goes by the descriptor, so from here on add_transaction refuses queries and
  // process_datagram ignores input.
  m_fd = -1;
  m_networkUp = false;
  clear_queues();
}

// The queues hold owning raw pointers, so clearing them without the deletes would leak the
// packets.
void
DhtServer::clear_queues() {
  for (packet_queue* queue : {&m_highQueue, &m_lowQueue}) {
    for (DhtTransactionPacket* packet : *queue)
      delete packet;
    queue->clear();
  }
}

void
DhtServer::ping(const HashString& id, const sockaddr* sa) {
  const ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);
  if (!AvailableList::is_peer_address(address))
    return;

  // A ping sent with the all-zero id accepts a reply from whichever id answers, see
  // process_response, so it has its own test for duplicates.
  if (id == HashString() ? contact_pinged(address) : has_transaction_to_host(address))
    return;

  add_transaction(std::make_unique<DhtTransactionPing>(id, address), 1);
}

bool
DhtServer::has_transaction_to_host(const ulex::socket_address& address) const {
  // Port 0 and id 0 make this the lowest key the address can have. The first key at or above it
  // belongs to the address if the upper 32 bits agree; otherwise the address has no transaction.
  const uint64_t first = uint64_t(address.address()) << 32;
  const transaction_map::const_iterator itr = m_transactions.lower_bound(first);
  return itr != m_transactions.end() && (itr->first >> 32) == address.address();
}

// The node known at a contact's address may be one that is gone, and a
// ping of a moment ago may have gone out before the node listened.
bool
DhtServer::contact_pinged(const ulex::socket_address& address) const {
  // Keys that agree above the low 16 bits share address and port and lie next to each other in the
  // map, so the walk ends at the first that differs.
  const uint64_t first = transaction_key(address, 0);
  for (transaction_map::const_iterator itr = m_transactions.lower_bound(first);
       itr != m_transactions.end() && (itr->first >> 16) == (first >> 16); ++itr)
    if (itr->second->id() == HashString() && itr->second->created() == now_seconds())
      return true;

  return false;
}

// start_search takes over the raw pointer: it deletes a search that sent nothing, and otherwise
// the search ends with its last transaction.
void
DhtServer::find_node(const DhtBucket& bucket, const HashString& target) {
  start_search(new DhtSearch(target, bucket));
}

void
DhtServer::announce(const DhtBucket& bucket, const HashString& info_hash, TrackerDht* tracker) {
  start_search(new DhtAnnounce(info_hash, bucket, tracker));
}

void
DhtServer::cancel_announce(DownloadInfo* info, const TrackerDht* tracker) {
  // The order of the tests matters: is_search() must hold before the cast to DhtTransactionSearch,
  // and is_announce() before the cast to DhtAnnounce.
  auto belongs = [info, tracker](const DhtTransaction* transaction) {
    if (!transaction->is_search())
      return false;

    const DhtSearch* search = static_cast<const DhtTransactionSearch*>(transaction)->search();
    if (!search->is_announce())
      return false;

    const DhtAnnounce* announce = static_cast<const DhtAnnounce*>(search);
    return (info == nullptr || announce->target() == info->hash()) &&
           (tracker == nullptr || announce->tracker() == tracker);
  };

  // By key: the reports of ending announces may change the map.
  for (transaction_map::iterator itr = m_transactions.begin(); itr != m_transactions.end();) {
    if (!belongs(itr->second)) {
      ++itr;
      continue;
    }

    // The key outlives the erased iterator. With keys 10, 20 and 30, if deleting 10 also removed
    // 20, upper_bound(10) goes on at 30.
    const uint64_t key = itr->first;
    delete_transaction(itr);
    itr = m_transactions.upper_bound(key);
  }
}

void
DhtServer::reset_statistics() {
  m_queriesReceived = 0;
  m_queriesSent = 0;
  m_repliesReceived = 0;
  m_uploadNode.rate()->reset();
  m_downloadNode.rate()->reset();
}

uint64_t
DhtServer::transaction_key(const ulex::socket_address& sa, uint16_t id) {
  return uint64_t(sa.address()) << 32 | uint64_t(sa.port()) << 16 | id;
}

void
DhtServer::process_datagram(const char* data, size_t size, const ulex::socket_address& from) {
  // The transaction keys and the answer counts are built from a 32-bit IPv4 address, so other
  // families have no place in them.
  if (!is_active() || from.family() != AF_INET)
    return;

  krpc_wire::Message message;
  const krpc_wire::Verdict verdict = krpc_wire::read(data, size, m_router->id(), transaction_id_size, &message);

  // Refused ones too: what arrived, not what we answered.
  if (message.type == 'q' && message.from_sender)
    m_queriesReceived++;

  // Only packets that would make us send an answer are limited. Replies and errors to our own
  // queries pass, or a full reply queue would make our searches lose their results.
  const bool answered =
    verdict.verdict == krpc_wire::ANSWER_ERROR || (verdict.verdict == krpc_wire::ACCEPT && message.type == 'q');
  // Comes before the handlers, so a refused query leaves the router's nodes, tokens and stored
  // peers untouched.
  if (answered && !may_answer(from))
    return;

  switch (verdict.verdict) {
  case krpc_wire::DROP:
    return;
  case krpc_wire::ANSWER_ERROR:
    send_error(message.transaction, from, verdict.code, verdict.text);
    break;
  case krpc_wire::BLAME_SENDER:
    m_router->node_inactive(message.id, from.c_sockaddr());
    break;
  case krpc_wire::ACCEPT:
    try {
      if (message.type == 'q')
        process_query(message, from);
      else if (message.type == 'r')
        process_response(message, from);
      else
        process_error(message, from);

    } catch (const dht_error& e) {
      // Handlers refuse a query by throwing: process_query's "Token invalid." arrives here and
      // goes back to the sender with its code.
      reject(message, from, e.code(), e.what());
    } catch (const bencode_error& e) {
      reject(message, from, krpc_wire::PROTOCOL_ERROR, std::string("Malformed packet: ") + e.what());
    } catch (const network_error&) {
    }
    break;
  }

  // Handlers merely queue packets; this call gets them written, and also arms the time-out task
  // for new transactions.
  start_write();
}

// Counts in fixed windows of one clock second. An address with 64 answers in second 100 is refused
// its 65th, and starts again from nothing in second 101.
bool
DhtServer::may_answer(const ulex::socket_address& to) {
  // Tested before the counting, so a refusal for a full queue does not use up the address's share.
  if (m_lowQueue.size() >= max_queued_replies)
    return false;

  if (m_answersSecond != now_seconds()) {
    m_answersSecond = now_seconds();
    m_answers.clear();
  }

  const auto itr = m_answers.find(to.address());
  if (itr == m_answers.end()) {
    // A full table turns away new addresses, while those already in it can still use the rest of
    // their share.
    if (m_answers.size() >= max_answered_addresses)
      return false;

    m_answers.emplace(to.address(), 1);
    return true;
  }

  if (itr->second >= max_answers_per_second)
    return false;

  itr->second++;
  return true;
}

// An error message gets no response here: if errors were answered with errors, two nodes could
// keep each other busy without end.
void
DhtServer::reject(const krpc_wire::Message& message, const ulex::socket_address& from, int code,
                  const std::string& text) {
  if (message.type == 'q')
    send_error(message.transaction, from, code, text);
  else if (message.type == 'r')
    m_router->node_inactive(message.id, from.c_sockaddr());
}

void
DhtServer::process_query(const krpc_wire::Message& message, const ulex::socket_address& from) {
  m_networkUp = true;

  // The fields point at the strings and the vector below, which therefore live outside the switch
  // and must last until send_reply has written the packet.
  krpc_wire::ReplyFields fields;
  std::string nodes;
  std::string token;
  std::vector<std::string> values;

  switch (message.query) {
  case krpc_wire::PING:
    break;

  case krpc_wire::FIND_NODE:
    nodes = closest_nodes(message.target);
    if (nodes.empty())
      throw dht_error(krpc_wire::GENERIC_ERROR, "No nodes");
    fields.nodes = &nodes;
    break;

  case krpc_wire::GET_PEERS: {
    // The token goes out with peers and with nodes alike, as the sender has to return it in a
    // later announce_peer, where it is checked against the sender's address.
    token = m_router->make_token(from.c_sockaddr());
    fields.token = &token;

    const DhtTracker* tracker = m_router->get_tracker(message.info_hash, false);
    if (tracker != nullptr && !tracker->empty()) {
      values = tracker->get_peer_strings();
      fields.values = &values;
      break;
    }

    nodes = closest_nodes(message.info_hash);
    if (nodes.empty())
      throw dht_error(krpc_wire::GENERIC_ERROR, "No peers nor nodes");
    fields.nodes = &nodes;
    break;
  }

  case krpc_wire::ANNOUNCE_PEER: {
    if (!m_router->token_valid(message.token, from.c_sockaddr()))
      throw dht_error(krpc_wire::PROTOCOL_ERROR, "Token invalid.");

    // The peer's address is taken from the datagram, not from the message. address() is in host
    // byte order and store_peer is given network order. The mask keeps the low 16 bits of the
    // port: 70000 becomes 4464.
    m_router->store_peer(message.info_hash, htonl(from.address()), int(message.port & 0xffff));
    break;
  }

  default:
    throw dht_error(krpc_wire::METHOD_UNKNOWN, "Unknown query type.");
  }

  // Reached only when no case threw, so a query answered with an error is not reported to the
  // router as a node's query.
  m_router->node_queried(message.id, from.c_sockaddr());
  send_reply(message.transaction, from, fields);
}

// The router writes the entries into the buffer and returns the end of what it wrote. If it wrote
// nothing the string is empty, which process_query turns into an error for the sender.
std::string
DhtServer::closest_nodes(const HashString& id) {
  char buffer[max_reply_nodes * DhtNode::compact_size];
  const char* end = m_router->store_closest_nodes(id, buffer, buffer + sizeof(buffer));
  return std::string(static_cast<const char*>(buffer), end);
}

void
DhtServer::process_response(const krpc_wire::Message& message, const ulex::socket_address& from) {
  const transaction_map::iterator itr = find_sent_transaction(from, message.transaction);
  if (itr == m_transactions.end())
    return;

  m_repliesReceived++;
  m_networkUp = true;

  DhtTransaction* transaction = itr->second;
  // An answer from another id leaves the transaction in the map, so the right node can still reply
  // until the time-out. The packet has by then been counted as a reply and as a sign of traffic.
  if (transaction->id() != message.id && transaction->id() != HashString())
    return;

  // A find_node reply without "nodes" names no one: the node answered all
  // the same.
  std::unique_ptr<DhtTransaction> owned(transaction);
  // Leaves the map before the parsers add queries to it, but stays alive in owned until the method
  // returns, which also keeps its search alive while they work on it.
  m_transactions.erase(itr);

  if (transaction->type() == krpc_wire::FIND_NODE)
    parse_find_node_reply(static_cast<DhtTransactionSearch*>(transaction), message.nodes);
  else if (transaction->type() == krpc_wire::GET_PEERS)
    parse_get_peers_reply(static_cast<DhtTransactionSearch*>(transaction), message);

  if (transaction->type() == krpc_wire::PING)
    m_router->node_replied_to_ping(message.id, from.c_sockaddr(), transaction->id() == HashString());
  else
    m_router->node_replied(message.id, from.c_sockaddr());
}

void
DhtServer::parse_find_node_reply(DhtTransactionSearch* transaction, const std::string& nodes) {
  // Settles this query first, so that find_node_next below sees the search with the reply already
  // counted.
  transaction->complete(true);
  DhtSearch* search = transaction->search();

  // A trailing piece shorter than an entry is ignored. With the protocol's 26-byte entries, 60
  // bytes yield those at 0 and 26, and the last 8 bytes are skipped.
  for (size_t at = 0; at + DhtNode::compact_size <= nodes.size(); at += DhtNode::compact_size) {
    const HashString id = HashString::from_c_str(nodes.data() + at);
    const ulex::socket_address sa =
      SocketAddressCompact::from_bytes(nodes.data() + at + HashString::size_data).to_socket_address();

    // The all-zero id would make its reply match any sender.
    if (id != m_router->id() && id != HashString() && AvailableList::is_peer_address(sa))
      search->add_contact(id, sa.c_sockaddr());
  }

  // Needed even when no contact was added: this may have been the last open query, and the
  // announce then moves on to asking for peers.
  find_node_next(search);
}

// Only announces ask for peers.
void
DhtServer::parse_get_peers_reply(DhtTransactionSearch* transaction, const krpc_wire::Message& message) {
  transaction->complete(true);
  DhtAnnounce* announce = static_cast<DhtAnnounce*>(transaction->search());

  if (message.values_valid)
    announce->receive_peers(message.values);

  // The token is of use only with the node that issued it, so the announce_peer goes to the id and
  // address of the get_peers query just answered.
  if (message.has_token)
    add_transaction(std::make_unique<DhtTransactionAnnouncePeer>(transaction->id(), transaction->address(),
                                                                 announce->target(), message.reply_token),
                    1);

  announce->update_status();
}

// An error settles the query without blame: the node is evidently there, so node_inactive is not
// called, and a find_node search goes on with other contacts.
void
DhtServer::process_error(const krpc_wire::Message& message, const ulex::socket_address& from) {
  const transaction_map::iterator itr = find_sent_transaction(from, message.transaction);
  if (itr == m_transactions.end())
    return;

  m_repliesReceived++;
  m_networkUp = true;
  drop_transaction(itr);
}

// No honest node answers a query before it went out.
DhtServer::transaction_map::iterator
DhtServer::find_sent_transaction(const ulex::socket_address& sa, const std::string& t) {
  // Our ids are two bytes long, so another length cannot be an answer to us; the test also keeps
  // the two reads below within the string.
  if (t.size() != transaction_id_size)
    return m_transactions.end();

  // The casts to uint8_t prevent sign extension. Bytes 0x01 and 0xF0 give 0x01F0; where char is
  // signed, an uncast 0xF0 would fill the high byte and give 0xFFF0.
  const uint16_t id = uint16_t(uint8_t(t[0]) << 8 | uint8_t(t[1]));
  const transaction_map::iterator itr = m_transactions.find(transaction_key(sa, id));

  // A packet still attached means that the query is waiting in the queue.
  if (itr == m_transactions.end() || itr->second->packet() != nullptr)
    return m_transactions.end();

  return itr;
}

// Counts up from a random id, wrapping, to the first one that no
// transaction to that address and port uses.
bool
DhtServer::find_free_id(const ulex::socket_address& sa, uint16_t* id) const {
  const uint16_t first = random_transaction_id();
  uint16_t candidate = first;
  transaction_map::const_iterator itr = m_transactions.lower_bound(transaction_key(sa, candidate));

  do {
    // The iterator stands at the first key not below the candidate's, so a different key there
    // means the candidate is free. With ids 7 and 8 taken and 7 drawn, two steps lead to 9.
    if (itr == m_transactions.end() || itr->first != transaction_key(sa, candidate)) {
      *id = candidate;
      return true;
    }

    ++itr;
    // After 65535 the candidate wraps to 0, and the iterator has to jump back to the lowest key of
    // this address and port to stay in step.
    if (++candidate == 0)
      itr = m_transactions.lower_bound(transaction_key(sa, 0));
  } while (candidate != first);

  // Back at the first id: all 65536 are in use for this address and port.
  return false;
}

// Until the release() below, each early return or exception deletes the transaction through owned.
void
DhtServer::add_transaction(std::unique_ptr<DhtTransaction> owned, int priority) {
  DhtTransaction* transaction = owned.get();

  uint16_t id;
  if (!is_active() || !find_free_id(transaction->address(), &id))
    return;

  if (transaction->id() == m_router->id())
    throw internal_error("DhtServer::create_query trying to send to itself.");

  // Must be set before write_query, which puts the id into the packet through
  // transaction_string().
  transaction->set_transaction_id(id);

  krpc_wire::QueryArguments arguments;
  transaction->fill_arguments(&arguments);
  arguments.port = manager->connection_manager()->listen_port();

  char buffer[max_packet_size];
  const size_t length = krpc_wire::write_query(buffer, sizeof(buffer), transaction->transaction_string(),
                                               transaction->type(), m_router->id(), arguments);
  if (length == 0)
    return;

  // Packet and transaction refer to each other: the packet finds the transaction to update once it
  // is sent, and the transaction's packet() tells whether the query is still waiting.
  DhtTransactionPacket* packet = new DhtTransactionPacket(buffer, length, transaction);
  transaction->set_packet(packet);
  m_transactions.emplace(transaction_key(transaction->address(), id), owned.release());
  add_packet(packet, priority);
  // Counts queries when they are queued; one that later fails to be written stays counted.
  m_queriesSent++;

  start_write();
}

// A quick time-out keeps the transaction in the map, where a late reply can still match it, and
// merely lets the search ask others. A full one or a failed send removes it, and itr is then
// invalid.
void
DhtServer::failed_transaction(transaction_map::iterator itr, bool quick) {
  DhtTransaction* transaction = itr->second;

  // Only find_node queries have a quick time-out.
  if (quick) {
    DhtTransactionSearch* search_transaction = static_cast<DhtTransactionSearch*>(transaction);
    search_transaction->set_stalled();
    return find_node_next(search_transaction->search());
  }

  // Without traffic since the last maintenance pass the silence may be
  // ours; a query that never went out says nothing about the node.
  if (m_networkUp && transaction->packet() == nullptr && transaction->id() != HashString())
    m_router->node_inactive(transaction->id(), transaction->address().c_sockaddr());

  drop_transaction(itr);
}

// A search need not wait the full time-out for a node that left: a query
// past its quick time-out is given up once the search has replies and
// nothing else to ask. The node is not blamed for it.
bool
DhtServer::is_given_up(const DhtTransaction* transaction, uint32_t now) {
  // The age must exceed the quick time-out; a query exactly that old still waits. Testing
  // is_search() first is what permits the cast below.
  if (!transaction->is_search() || now - transaction->created() <= DhtTransaction::quick_timeout_seconds)
    return false;

  return static_cast<const DhtTransactionSearch*>(transaction)->search()->is_waiting_on_stragglers();
}

// Unlike drop_transaction, this does not go on to the search's next contacts, so stop() and
// cancel_announce wind a search down instead of feeding it.
void
DhtServer::delete_transaction(transaction_map::iterator itr) {
  std::unique_ptr<DhtTransaction> transaction(itr->second);
  m_transactions.erase(itr);
}

void
DhtServer::drop_transaction(transaction_map::iterator itr) {
  std::unique_ptr<DhtTransaction> transaction(itr->second);
  m_transactions.erase(itr);

  if (transaction->type() != krpc_wire::FIND_NODE)
    return;

  DhtTransactionSearch* search_transaction = static_cast<DhtTransactionSearch*>(transaction.get());
  // The failure is recorded before the next contacts are chosen. The local pointer keeps the
  // transaction, and with it the search, alive until the method returns.
  search_transaction->complete(false);
  find_node_next(search_transaction->search());
}

void
DhtServer::offer_node(const HashString& id, const sockaddr* sa) {
  // Only searches in their find_node phase have find_node queries out;
  // one that has replies finds its way without help.
  std::set<DhtSearch*> searches;
  for (const auto& entry : m_transactions) {
    if (entry.second->type() != krpc_wire::FIND_NODE)
      continue;

    DhtSearch* search = static_cast<DhtTransactionSearch*>(entry.second)->search();
    if (search->num_replied() == 0)
      searches.insert(search);
  }

  // A second pass, because find_node_next adds to the map that the first one walks. The set makes
  // a search with several open queries come up once.
  for (DhtSearch* search : searches)
    if (search->add_contact(id, sa))
      find_node_next(search);
}

void
DhtServer::start_search(DhtSearch* search) {
  find_node_next(search);
  // Set after the first queries: find_node_next does not let an unstarted announce go on to
  // get_peers, even if its bucket gave it no contact.
  search->set_started();

  // A search is otherwise deleted through its transactions; with none, nothing else would free it.
  if (search->has_no_transactions())
    delete search;
}

// Called while a transaction of the search exists, or before the search
// started: a transaction dropped here cannot delete the search.
void
DhtServer::find_node_next(DhtSearch* search) {
  // Announce queries go to the front of the high queue, ahead of pings and plain node searches.
  const int priority = search->is_announce() ? 2 : 1;

  for (DhtSearch::iterator node = search->get_contact(); node != search->end(); node = search->get_contact())
    add_transaction(std::make_unique<DhtTransactionFindNode>(node), priority);

  // The get_peers phase waits until no find_node query is pending, so that the closest nodes are
  // chosen from all the results.
  if (!search->is_announce() || !search->is_started() || search->is_pending())
    return;

  DhtAnnounce* announce = static_cast<DhtAnnounce*>(search);
  for (DhtSearch::iterator node = announce->start_announce(); node != announce->end(); ++node)
    add_transaction(std::make_unique<DhtTransactionGetPeers>(node), 2);

  announce->update_status();
}

// The packet is made without a transaction, so once written it is forgotten, and a failed write is
// not retried.
void
DhtServer::send_reply(const std::string& t, const ulex::socket_address& to, const krpc_wire::ReplyFields& fields) {
  char buffer[max_packet_size];
  const size_t length = krpc_wire::write_reply(buffer, sizeof(buffer), t, m_router->id(), fields);

  if (length != 0)
    add_packet(new DhtTransactionPacket(to, buffer, length), 0);
}

void
DhtServer::send_error(const std::string& t, const ulex::socket_address& to, int code, const std::string& text) {
  char buffer[max_packet_size];
  const size_t length = krpc_wire::write_error(buffer, sizeof(buffer), t, code, text);

  if (length != 0)
    add_packet(new DhtTransactionPacket(to, buffer, length), 0);
}

void
DhtServer::add_packet(DhtTransactionPacket* packet, int priority) {
  switch (priority) {
  case 2:
    // Later packets overtake earlier ones: A and then B at priority 2 are sent as B, A.
    m_highQueue.push_front(packet);
    break;
  case 1:
    m_highQueue.push_back(packet);
    break;
  case 0:
    m_lowQueue.push_back(packet);
    break;
  default:
    // The queue would have owned the packet, so it is freed here before the throw.
    delete packet;
    throw internal_error("DhtServer::add_packet called with invalid priority.");
  }
}

void
DhtServer::start_write() {
  // A node already in the throttle list is either being written or waiting for quota, so it must
  // not be inserted again. When it waits, the throttle's activation resumes the writing.
  if ((!m_highQueue.empty() || !m_lowQueue.empty()) && !m_uploadThrottle->is_throttled(&m_uploadNode)) {
    m_uploadThrottle->insert(&m_uploadNode);
    manager->poll()->insert_write(this);
  }

  if (!m_taskTimeout.is_queued() && !m_transactions.empty())
    ulex::priority_queue_insert(&taskScheduler, &m_taskTimeout,
                                (cachedTime + ulex::timer::from_seconds(timeout_check)).round_seconds());
}

void
DhtServer::event_read() {
  char buffer[read_buffer_size];
  ulex::socket_address from;
  uint64_t total = 0;

  // is_active() is tested on each round because a handled datagram can end an announce, whose
  // report may stop the server.
  for (unsigned int i = 0; i < max_reads_per_event && is_active(); ++i) {
    const int length = read_datagram(buffer, sizeof(buffer), &from);
    // Zero is a valid length for an empty datagram, so only a negative result ends the reading.
    if (length < 0)
      break;

    total += uint32_t(length);
    process_datagram(buffer, size_t(length), from);
  }

  m_downloadThrottle->node_used_unthrottled(uint32_t(total));
  m_downloadNode.rate()->insert(total);
}

void
DhtServer::event_write() {
  if (m_highQueue.empty() && m_lowQueue.empty())
    throw internal_error("DhtServer::event_write called but both write queues are empty.");

  if (!m_uploadThrottle->is_throttled(&m_uploadNode))
    throw internal_error("DhtServer::event_write called while not in throttle list.");

  const uint32_t quota = m_uploadThrottle->node_quota(&m_uploadNode);
  uint32_t left = quota;
  // The low queue gets a turn only if the high one emptied. With a quota of 1000, queries of 300
  // and 400 bytes leave 300, and a reply of 350 has to wait.
  const bool emptied = process_queue(&m_highQueue, &left) && process_queue(&m_lowQueue, &left);

  m_uploadThrottle->node_used(&m_uploadNode, quota - left);

  // A search's report may have stopped the server meanwhile.
  if (!is_active())
    return;

  if (m_highQueue.empty() && m_lowQueue.empty()) {
    manager->poll()->remove_write(this);
    m_uploadThrottle->erase(&m_uploadNode);
  } else if (quota == 0 || !emptied) {
    // The node stays in the list but inactive until it is given quota. If both passes emptied
    // their queues and packets are there again, a failed send has queued new queries, and writing
    // stays enabled.
    manager->poll()->remove_write(this);
    m_uploadThrottle->node_deactivate(&m_uploadNode);
  }
}

bool
DhtServer::process_queue(packet_queue* queue, uint32_t* quota) {
  while (!queue->empty()) {
    DhtTransactionPacket* front = queue->front();

    // Orphaned and stale packets go without using quota. A reply 15 seconds old is still sent, one
    // of 16 is not; the signed 64-bit difference keeps a creation time ahead of the clock from
    // looking like a huge age.
    if (front->is_orphaned() ||
        (!front->is_query() && int64_t(now_seconds()) - int64_t(front->created()) > int64_t(reply_lifetime))) {
      queue->pop_front();
      delete front;
      continue;
    }

    // A datagram cannot be sent in parts, so it stays at the front for a larger quota.
    if (front->length() > *quota)
      return false;

    // Popped before the write, since a failure below can push new queries to the front of this
    // same queue, or stop the server and clear it.
    queue->pop_front();
    std::unique_ptr<DhtTransactionPacket> packet(front);

    const int written = write_datagram(packet->data(), uint32_t(packet->length()), &packet->address());
    *quota -= uint32_t(std::max(written, 0));

    DhtTransaction* transaction = packet->transaction();
    if (transaction == nullptr)
      continue;

    if (written != int(packet->length())) {
      const transaction_map::iterator itr =
        m_transactions.find(transaction_key(transaction->address(), transaction->transaction_id()));
      if (itr == m_transactions.end() || itr->second != transaction)
        throw internal_error("DhtServer::process_queue could not find transaction.");

      // The packet is still attached to the transaction at this point, which is how
      // failed_transaction knows not to blame the node.
      failed_transaction(itr, false);
    }

    // Failed, the transaction is gone and its packet orphaned.
    if (packet->transaction() != nullptr)
      packet->transaction()->set_packet(nullptr);
  }

  return true;
}

void
DhtServer::receive_timeout() {
  const uint32_t now = now_seconds();

  // By key: a failure starts other queries and may end searches.
  for (transaction_map::iterator itr = m_transactions.begin(); itr != m_transactions.end();) {
    const uint64_t key = itr->first;
    const DhtTransaction* transaction = itr->second;

    // Limited to queries within their full time-out; past it, failed_transaction takes over and
    // may report the node as inactive.
    if (transaction->timeout() >= now && is_given_up(transaction, now))
      drop_transaction(itr);
    else if (transaction->has_quick_timeout() && transaction->quick_timeout() < now)
      failed_transaction(itr, true);
    else if (transaction->timeout() < now)
      failed_transaction(itr, false);

    // Goes on from the key, as itr may be erased by now. Queries added meanwhile under higher keys
    // are visited too, but are too new to have timed out.
    itr = m_transactions.upper_bound(key);
  }

  // Sends the queries that the pass started, and queues this task again if transactions remain.
  start_write();
}

}  // namespace vandrel
