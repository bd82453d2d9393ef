#include "dht/dht_router.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>
#include <sys/socket.h>

#include "core/globals.h"
#include "core/manager.h"
#include "dht/dht_bucket.h"
#include "dht/dht_tracker.h"
#include "dht/dht_transaction.h"
#include "download/download_info.h"
#include "net/available_list.h"
#include "ulex/functional.h"
#include "vandrel/exceptions.h"
#include "vandrel/object.h"

namespace vandrel {

namespace {

// Seconds since a time of the library clock; negative for a time ahead.
int64_t
age(uint32_t seconds) {
  return cachedTime.seconds() - int64_t(seconds);
}

void
random_bytes(void* buffer, int size) {
  // A failure ends in an exception because a buffer left unfilled would give a predictable id or
  // token secret.
  if (RAND_bytes(static_cast<unsigned char*>(buffer), size) != 1)
    throw internal_error("DhtRouter: no random bytes for an id or a token secret.");
}

// The cache's "self_id", or a random id when it has none.
HashString
own_id_from(const Object& cache) {
  if (!cache.has_key("self_id")) {
    HashString id;
    random_bytes(id.data(), HashString::size_data);
    return id;
  }

  const Object& id = cache.get_key("self_id");
  // This runs while the DhtNode base is being initialized, so a bad id throws before the router
  // owns anything.
  if (!id.is_string() || id.as_string().size() != HashString::size_data)
    throw bencode_error("Loading cache: Invalid ID.");

  return HashString::from_string(id.as_string());
}

HashString
full_range_end() {
  HashString end;
  std::memset(end.data(), 0xff, HashString::size_data);
  return end;
}

bool
is_node_address(const sockaddr* sa) {
  return AvailableList::is_peer_address(ulex::socket_address::from_sockaddr(sa));
}

bool
same_host(const DhtNode* node, const sockaddr* sa) {
  return node->address()->address() == ulex::socket_address::from_sockaddr(sa).address();
}

}  // namespace

size_t
DhtIdHash::operator()(const HashString& id) const {
  uint32_t value;
  // Ids near our own share their leading bytes, so bytes from the middle spread them over the hash
  // table better. The copy also avoids an unaligned read.
  std::memcpy(&value, id.data() + 8, sizeof(value));
  return value;
}

DhtRouter::DhtRouter(const Object& cache, const sockaddr* bind_address)
    : DhtNode(own_id_from(cache), bind_address),
      m_server(this),
      m_curToken(random_secret()),
      m_prevToken(random_secret()) {
  m_taskTimeout.set_slot(ulex::mem_fn(this, &DhtRouter::receive_task));
  m_taskCandidates.set_slot(ulex::mem_fn(this, &DhtRouter::receive_timeout_candidates));

  try {
    load_cache(cache);
  } catch (...) {
    clear();
    throw;
  }
}

DhtRouter::~DhtRouter() noexcept(false) {
  stop();
  clear();
}

void
DhtRouter::load_cache(const Object& cache) {
  DhtBucket* whole = new DhtBucket(HashString(), full_range_end());
  m_routingTable.emplace(whole->id_range_end(), whole);
  set_bucket(whole);

  if (cache.has_key("nodes")) {
    for (const auto& entry : cache.get_key_map("nodes")) {
      if (entry.first.size() != HashString::size_data)
        throw bencode_error("Loading cache: Invalid node hash.");

      std::unique_ptr<DhtNode> node(new DhtNode(entry.first, entry.second));

      // An address that no node has, our own id and a second node at one
      // address stay out.
      if (!AvailableList::is_peer_address(*node->address()) || !want_node(node->id()) ||
          find_node(node->address()) != nullptr)
        continue;

      add_node_to_bucket(add_node_to_list(node.release()));
    }
  }

  if (m_nodes.size() >= num_bootstrap_complete)
    return;

  m_contacts.reset(new std::deque<contact_type>);

  if (!cache.has_key("contacts"))
    return;

  for (const Object& contact : cache.get_key_list("contacts")) {
    const Object::list_type& pair = contact.as_list();
    if (pair.size() < 2)
      throw bencode_error("Wrong object type.");

    m_contacts->emplace_back(pair.front().as_string(), int(std::next(pair.begin())->as_value()));
  }
}

void
DhtRouter::clear() {
  m_contacts.reset();

  for (auto& entry : m_routingTable)
    delete entry.second;
  m_routingTable.clear();
  set_bucket(nullptr);

  for (auto& entry : m_trackers)
    delete entry.second;
  m_trackers.clear();
  m_numPeers = 0;

  for (auto& entry : m_nodes)
    delete entry.second;
  m_nodes.clear();
  m_nodeAddresses.clear();
}

void
DhtRouter::start(int port) {
  // The server starts first: if it throws, no pass has been scheduled.
  m_server.start(port);

  // Back to bootstrapping when the table has thinned out since the last
  // bootstrap, which dropped the contact queue.
  if (m_contacts == nullptr && m_nodes.size() < num_bootstrap_complete)
    m_contacts.reset(new std::deque<contact_type>);

  // Even a well filled table begins with a bootstrap pass; that pass sees the node count and hands
  // over to maintenance.
  m_bootstrapPass = true;
  schedule(1);
}

void
DhtRouter::stop() {
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
  ulex::priority_queue_erase(&taskScheduler, &m_taskCandidates);
  m_candidates.clear();

  // A late answer finds an empty slot and reaches no one.
  for (auto& request : m_resolving)
    request.second->disconnect();
  m_resolving.clear();

  m_server.stop();
}

// The contact says where the node at its address is now: a cached node
// there moves to its port before the first search goes out.
void
DhtRouter::contact(const sockaddr* sa, int port) {
  if (!is_active() || sa->sa_family != AF_INET || port <= 0 || port > 0xffff)
    return;

  ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);
  address.set_port(uint16_t(port));

  DhtNode* known = find_node(&address);
  if (known != nullptr)
    known->set_address(address.c_sockaddr());

  ping(HashString(), address.c_sockaddr());
}

// An IPv4 address in dotted form needs no lookup, which a host name may
// take long for: such a contact is pinged at once, and while bootstrapping
// again by the next pass (the node may not listen yet).
void
DhtRouter::add_contact(const std::string& host, int port) {
  in_addr numeric;
  const bool at_once = is_active() && ::inet_pton(AF_INET, host.c_str(), &numeric) == 1;
  if (at_once)
    contact(ulex::socket_address::make_inet(ntohl(numeric.s_addr), 0).c_sockaddr(), port);

  if (m_contacts == nullptr) {
    if (is_active() && !at_once)
      resolve(contact_type(host, port));
    return;
  }

  if (m_contacts->size() >= num_bootstrap_contacts)
    m_contacts->pop_front();

  m_contacts->emplace_back(host, port);
}

void
DhtRouter::announce(DownloadInfo* info, TrackerDht* tracker) {
  m_server.announce(*find_bucket(info->hash())->second, info->hash(), tracker);
}

void
DhtRouter::cancel_announce(DownloadInfo* info, const TrackerDht* tracker) {
  m_server.cancel_announce(info, tracker);
}

DhtNode*
DhtRouter::get_node(const HashString& id) {
  // Our own id is not in m_nodes, because want_node() rejects it on the way in, so it needs its
  // own answer here.
  if (id == this->id())
    return this;

  DhtNodeList::iterator itr = m_nodes.find(id);
  return itr != m_nodes.end() ? itr->second : nullptr;
}

DhtNode*
DhtRouter::find_node(const ulex::socket_address* sa) {
  const auto itr = m_nodeAddresses.find(sa->address());
  return itr != m_nodeAddresses.end() ? itr->second : nullptr;
}

bool
DhtRouter::want_node(const HashString& id) {
  if (id == this->id() || id == HashString())
    return false;

  const DhtBucket* bucket = find_bucket(id)->second;
  // Our own bucket can be split to make room, and a bucket with a bad node can replace it. A full
  // bucket elsewhere without bad nodes takes no one.
  return bucket == this->bucket() || bucket->has_space() || bucket->num_bad() != 0;
}

DhtNode*
DhtRouter::node_queried(const HashString& id, const sockaddr* sa) {
  if (!is_node_address(sa))
    return nullptr;

  DhtNodeList::iterator itr = m_nodes.find(id);
  if (itr == m_nodes.end()) {
    if (want_node(id))
      add_candidate(id, sa);
    return nullptr;
  }

  DhtNode* node = itr->second;
  if (!same_host(node, sa))
    return nullptr;

  // Only a node that has answered us before counts as alive for a query.
  if (node->last_seen() != 0)
    node_seen(node);
  else if (node->is_good() && node->bucket() != nullptr)
    node->bucket()->touch();

  return node;
}

// The reply came to a query sent to exactly that address and port: a
// known node answering from a port of its own moves there.
DhtNode*
DhtRouter::node_replied(const HashString& id, const sockaddr* sa, bool contacted) {
  if (!is_node_address(sa))
    return nullptr;

  DhtNodeList::iterator itr = m_nodes.find(id);
  DhtNode* node;

  if (itr != m_nodes.end()) {
    node = itr->second;
    if (!same_host(node, sa))
      return nullptr;

    node->set_address(sa);

  } else {
    const ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);
    if (!want_node(id) || !free_host(address, contacted))
      return nullptr;

    const candidate_list::iterator candidate = find_candidate(address);
    if (candidate != m_candidates.end())
      m_candidates.erase(candidate);

    node = add_node_to_list(new DhtNode(id, sa));
    if (!add_node_to_bucket(node))
      return nullptr;

    node_added(node);
  }

  node_seen(node);
  return node;
}

DhtNode*
DhtRouter::node_replied_to_ping(const HashString& id, const sockaddr* sa, bool contacted) {
  const ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);
  const candidate_list::iterator candidate = find_candidate(address);
  if (!contacted && is_flooded() && m_nodes.find(id) == m_nodes.end() && candidate != m_candidates.end() &&
      !candidate->waited)
    return nullptr;

  return node_replied(id, sa, contacted);
}

// One node per IPv4 address: the one known there gives way to the one
// that replied when it is not good or missed a reply, sits on the same
// port (the node took a new id), or the reply came to a contact we were
// given.
bool
DhtRouter::free_host(const ulex::socket_address& address, bool contacted) {
  const auto itr = m_nodeAddresses.find(address.address());
  if (itr == m_nodeAddresses.end())
    return true;

  const DhtNode* held = itr->second;
  if (!contacted && held->is_good() && held->inactive_count() == 0 && held->address()->port() != address.port())
    return false;

  delete_node(m_nodes.find(held->id()));
  return true;
}

// The first node that answers starts a bootstrap pass at once, and every
// new node joins the searches under way.
void
DhtRouter::node_added(DhtNode* node) {
  if (m_bootstrapPass && m_nodes.size() == 1 && m_taskTimeout.is_queued())
    schedule(0);

  m_server.offer_node(node->id(), node->address()->c_sockaddr());
}

DhtNode*
DhtRouter::node_inactive(const HashString& id, const sockaddr* sa) {
  DhtNodeList::iterator itr = m_nodes.find(id);
  if (itr == m_nodes.end() || !same_host(itr->second, sa))
    return nullptr;

  DhtNode* node = itr->second;
  // The node changes before its bucket recounts, so that the bucket's totals include a node that
  // has just turned bad.
  node->inactive();
  if (node->bucket() != nullptr)
    node->bucket()->count();

  // Both conditions must hold: a node that replied an hour ago stays although bad, its age being
  // 3600. One that never replied has last_seen 0, hence a huge age, and goes at its fifth failure.
  if (node->is_bad() && age(node->last_seen()) > timeout_remove_node) {
    delete_node(itr);
    return nullptr;
  }

  return node;
}

void
DhtRouter::node_invalid(const HashString& id) {
  DhtNodeList::iterator itr = m_nodes.find(id);
  if (itr != m_nodes.end())
    delete_node(itr);
}

void
DhtRouter::node_seen(DhtNode* node) {
  node->replied();

  if (node->bucket() != nullptr) {
    node->bucket()->count();
    node->bucket()->touch();
  }
}

void
DhtRouter::ping(const HashString& id, const sockaddr* sa) {
  if (is_active() && is_node_address(sa))
    m_server.ping(id, sa);
}

void
DhtRouter::add_candidate(const HashString& id, const sockaddr* sa) {
  const ulex::socket_address address = ulex::socket_address::from_sockaddr(sa);
  if (!is_active() || find_node(&address) != nullptr)
    return;

  if (find_candidate(address) != m_candidates.end())
    return;

  if (m_candidates.size() >= max_candidates)
    m_candidates.pop_front();
  m_candidates.push_back(Candidate{id, address, uint32_t(cachedTime.seconds()), false});

  if (age(m_candidatePeriod) >= timeout_candidate) {
    m_candidatePeriod = uint32_t(cachedTime.seconds());
    m_candidatesInPeriod = 0;
  }

  if (++m_candidatesInPeriod <= max_prompt_candidates)
    ping(id, sa);

  if (!m_taskCandidates.is_queued())
    schedule_candidates();
}

DhtRouter::candidate_list::iterator
DhtRouter::find_candidate(const ulex::socket_address& sa) {
  return std::find_if(m_candidates.begin(), m_candidates.end(),
                      [&sa](const Candidate& candidate) { return candidate.address.address() == sa.address(); });
}

bool
DhtRouter::is_flooded() const {
  return m_candidatesInPeriod > max_prompt_candidates && age(m_candidatePeriod) < timeout_candidate;
}

// When the next candidate has waited, or else when the first one goes.
void
DhtRouter::schedule_candidates() {
  uint32_t next = m_candidates.front().seen + timeout_candidate + DhtTransaction::timeout_seconds;
  const auto waiting = std::find_if(m_candidates.begin(), m_candidates.end(),
                                    [](const Candidate& candidate) { return !candidate.waited; });
  if (waiting != m_candidates.end())
    next = std::min(next, waiting->seen + timeout_candidate);

  ulex::priority_queue_insert(&taskScheduler, &m_taskCandidates, ulex::timer::from_seconds(next));
}

void
DhtRouter::receive_timeout_candidates() {
  ulex::priority_queue_erase(&taskScheduler, &m_taskCandidates);

  // A candidate goes once its ping after the wait has had its time.
  while (!m_candidates.empty() && age(m_candidates.front().seen) >= timeout_candidate + DhtTransaction::timeout_seconds)
    m_candidates.pop_front();

  for (Candidate& candidate : m_candidates) {
    if (age(candidate.seen) < timeout_candidate)
      break;
    if (candidate.waited)
      continue;

    candidate.waited = true;
    if (want_node(candidate.id) && find_node(&candidate.address) == nullptr)
      ping(candidate.id, candidate.address.c_sockaddr());
  }

  if (!m_candidates.empty())
    schedule_candidates();
}

DhtNode*
DhtRouter::add_node_to_list(DhtNode* node) {
  if (!m_nodes.emplace(node->id(), node).second)
    throw internal_error("DhtRouter::add_node_to_list called for a known node.");

  m_nodeAddresses[node->address()->address()] = node;
  return node;
}

bool
DhtRouter::add_node_to_bucket(DhtNode* node) {
  DhtBucketList::iterator itr = find_bucket(node->id());

  // Each round removes a bad node, splits our own bucket or gives up. A split can leave all nodes
  // on the new node's side, so the bucket it returned is tested again.
  while (itr->second->is_full()) {
    DhtBucket::iterator candidate = itr->second->find_replacement_candidate();
    if (candidate == itr->second->end())
      throw internal_error("DhtBucket::find_candidate returned no node.");

    if ((*candidate)->is_bad()) {
      delete_node(m_nodes.find((*candidate)->id()));

    } else if (itr->second == bucket()) {
      itr = split_bucket(itr, node);

    } else {
      // The new node has no bucket yet, so this only removes it from the id map and frees it.
      delete_node(m_nodes.find(node->id()));
      return false;
    }
  }

  itr->second->add_node(node);
  node->set_bucket(itr->second);
  return true;
}

void
DhtRouter::delete_node(const DhtNodeList::iterator& itr) {
  if (itr == m_nodes.end())
    throw internal_error("DhtRouter::delete_node called with invalid iterator.");

  if (itr->second->bucket() != nullptr)
    itr->second->bucket()->remove_node(itr->second);

  m_nodeAddresses.erase(itr->second->address()->address());
  delete itr->second;
  m_nodes.erase(itr);
}

DhtBucketList::iterator
DhtRouter::split_bucket(const DhtBucketList::iterator& itr, DhtNode* node) {
  // Callers pass only the bucket that holds our own id. It keeps its end id through the split, so
  // its key in the map stays right.
  DhtBucket* other = itr->second->split(id());

  // If our id fell into the newly made half, the child link points there and the router's own
  // bucket moves along.
  if (bucket()->child() != nullptr)
    set_bucket(bucket()->child());

  if (!bucket()->is_in_range(id()))
    throw internal_error("DhtRouter::split_bucket router ID ended up in wrong bucket.");

  // The new bucket ends below the old one: it goes just before it.
  DhtBucketList::iterator added = m_routingTable.emplace_hint(itr, other->id_range_end(), other);

  // The half that covers the new node is returned for the caller to fill. If the other half is
  // empty, a search is started to find nodes for it.
  if (node->is_in_range(other)) {
    if (itr->second->empty())
      bootstrap_bucket(itr->second);
    return added;
  }

  if (other->empty())
    bootstrap_bucket(other);
  return itr;
}

char*
DhtRouter::store_closest_nodes(const HashString& id, char* buffer, char* buffer_end) {
  DhtBucket* first = find_bucket(id)->second;

  // The bucket of the id, then those nearer to our own id, then those
  // farther from it.
  auto store = [&](const DhtBucket* bucket) {
    for (const DhtNode* node : *bucket) {
      // Full means exactly at the end, which is why the size must be a multiple of 26. With 208
      // bytes eight nodes fit; with 200, seven take 182 and an eighth would throw on the remaining
      // 18.
      if (buffer == buffer_end)
        return false;
      if (node->is_bad())
        continue;
      if (buffer_end - buffer < std::ptrdiff_t(DhtNode::compact_size))
        throw internal_error("DhtRouter::store_closest_nodes wrote past buffer end.");

      buffer = node->store_compact(buffer);
    }
    return buffer != buffer_end;
  };

  if (!store(first))
    return buffer;

  for (const DhtBucket* bucket = first->child(); bucket != nullptr; bucket = bucket->child())
    if (!store(bucket))
      return buffer;

  for (const DhtBucket* bucket = first->parent(); bucket != nullptr; bucket = bucket->parent())
    if (!store(bucket))
      return buffer;

  return buffer;
}

DhtRouter::secret_type
DhtRouter::random_secret() {
  secret_type secret;
  random_bytes(secret.data(), int(secret.size()));
  return secret;
}

std::string
DhtRouter::token_for(const secret_type& secret, const sockaddr* sa) const {
  // The address is hashed in network byte order after the secret, and the first 8 of the 20 digest
  // bytes become the token. The port is left out, so a host may announce from another port than it
  // asked from.
  const uint32_t address = htonl(ulex::socket_address::from_sockaddr(sa).address());
  unsigned char digest[SHA_DIGEST_LENGTH];

  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, secret.data(), secret.size());
  SHA1_Update(&context, &address, sizeof(address));
  SHA1_Final(digest, &context);

  return std::string(reinterpret_cast<const char*>(digest), size_token);
}

std::string
DhtRouter::make_token(const sockaddr* sa) const {
  return token_for(m_curToken, sa);
}

bool
DhtRouter::token_valid(const std::string& token, const sockaddr* sa) const {
  // Accepting the previous secret keeps a token usable across one rotation. With passes 900 s
  // apart it lasts between 15 and 30 minutes, depending on when in the period it was made.
  return token.size() == size_token && (token == token_for(m_curToken, sa) || token == token_for(m_prevToken, sa));
}

DhtTracker*
DhtRouter::get_tracker(const HashString& hash, bool create) {
  DhtTrackerList::iterator itr = m_trackers.find(hash);

  if (itr != m_trackers.end() || !create)
    return itr != m_trackers.end() ? itr->second : nullptr;

  // The unique_ptr frees the table if the insertion throws; it lets go only once the map holds the
  // pointer.
  std::unique_ptr<DhtTracker> tracker(new DhtTracker);
  std::pair<DhtTrackerList::iterator, bool> inserted = m_trackers.emplace(hash, tracker.get());
  if (!inserted.second)
    throw internal_error("DhtRouter::get_tracker did not actually insert tracker.");

  return tracker.release();
}

void
DhtRouter::store_peer(const HashString& hash, uint32_t address, int port) {
  // Room is made before the table is looked up, because either step can change the store: the
  // first may delete a whole table, the second may remove an entry from this very one.
  if (m_trackers.find(hash) == m_trackers.end())
    make_room_for_tracker();
  make_room_for_peer();

  DhtTracker* tracker = get_tracker(hash, true);
  const size_t before = tracker->size();
  tracker->add_peer(address, port);
  // Only the growth is counted, so an announce that merely refreshes a stored peer adds 0 to the
  // total.
  m_numPeers += tracker->size() - before;
}

void
DhtRouter::make_room_for_tracker() {
  if (m_trackers.size() < max_trackers)
    return;

  delete_tracker(std::min_element(m_trackers.begin(), m_trackers.end(), [](const auto& a, const auto& b) {
    return a.second->oldest_seen() < b.second->oldest_seen();
  }));
}

void
DhtRouter::make_room_for_peer() {
  if (m_numPeers < max_peers_total)
    return;

  DhtTracker* oldest = nullptr;
  // Removing a table's last entry leaves the empty table in place until the next prune, so empty
  // ones are passed over here.
  for (const auto& entry : m_trackers)
    if (!entry.second->empty() && (oldest == nullptr || entry.second->oldest_seen() < oldest->oldest_seen()))
      oldest = entry.second;

  if (oldest == nullptr)
    throw internal_error("DhtRouter::make_room_for_peer found no peer to remove.");

  oldest->remove_oldest();
  m_numPeers--;
}

void
DhtRouter::delete_tracker(const DhtTrackerList::iterator& itr) {
  // The entries leave the total before the table is freed; otherwise m_numPeers would drift
  // upwards and peers would be evicted too early.
  m_numPeers -= itr->second->size();
  delete itr->second;
  m_trackers.erase(itr);
}

void
DhtRouter::prune_trackers() {
  for (DhtTrackerList::iterator itr = m_trackers.begin(); itr != m_trackers.end();) {
    m_numPeers -= itr->second->prune(timeout_peer_announce);

    // The iterator is advanced before the erase invalidates its old position. The table is empty
    // by then, so delete_tracker() takes nothing more off the total.
    if (itr->second->empty())
      delete_tracker(itr++);
    else
      ++itr;
  }
}

Object*
DhtRouter::store_cache(Object* container) const {
  container->insert_key("self_id", id().str());

  Object& nodes = container->insert_key("nodes", Object::create_map());
  for (const auto& entry : m_nodes)
    if (!entry.second->is_bad())
      entry.second->store_cache(&nodes.insert_key(entry.first.str(), Object::create_map()));

  if (m_contacts == nullptr) {
    // The container may still hold contacts from an earlier save, which no longer apply once
    // bootstrapping has ended.
    container->erase_key("contacts");
    return container;
  }

  Object& contacts = container->insert_key("contacts", Object::create_list());
  for (const contact_type& contact : *m_contacts) {
    Object pair = Object::create_list();
    pair.as_list().emplace_back(contact.first);
    pair.as_list().emplace_back(Object::value_type(contact.second));
    contacts.as_list().push_back(std::move(pair));
  }

  return container;
}

DhtManager::statistics_type
DhtRouter::get_statistics() const {
  DhtManager::statistics_type stats(*m_server.upload_rate(), *m_server.download_rate());

  if (!is_active())
    stats.cycle = 0;
  else if (m_numRefresh < 2)
    stats.cycle = 1;
  else
    stats.cycle = m_numRefresh;

  stats.queries_received = int(m_server.queries_received());
  stats.queries_sent = int(m_server.queries_sent());
  stats.replies_received = int(m_server.replies_received());
  stats.num_nodes = int(m_nodes.size());
  stats.num_buckets = int(m_routingTable.size());
  stats.num_peers = 0;
  stats.max_peers = 0;
  stats.num_trackers = int(m_trackers.size());

  for (const auto& entry : m_trackers) {
    stats.num_peers += int(entry.second->size());
    stats.max_peers = std::max(stats.max_peers, int(entry.second->size()));
  }

  return stats;
}

void
DhtRouter::schedule(uint32_t seconds) {
  // Taking the item out first means it is queued at most once, and the new time replaces the old.
  ulex::priority_queue_erase(&taskScheduler, &m_taskTimeout);
  ulex::priority_queue_insert(&taskScheduler, &m_taskTimeout,
                              (cachedTime + ulex::timer::from_seconds(seconds)).round_seconds());
}

void
DhtRouter::receive_task() {
  if (m_bootstrapPass)
    receive_timeout_bootstrap();
  else
    receive_timeout();
}

void
DhtRouter::receive_timeout_bootstrap() {
  if (m_nodes.size() >= num_bootstrap_complete) {
    m_contacts.reset();
    m_bootstrapPass = false;

    if (m_numRefresh != 0)
      schedule(timeout_update);
    else
      receive_timeout();

    m_numRefresh = 2;
    return;
  }

  if (m_contacts == nullptr)
    throw internal_error("DhtRouter::receive_timeout_bootstrap called without contact list.");

  if (!m_nodes.empty() || !m_contacts->empty())
    bootstrap();

  // Sooner while the table grows.
  schedule(m_nodes.size() > m_bootstrapNodes ? timeout_bootstrap_growing : timeout_bootstrap_retry);
  m_bootstrapNodes = m_nodes.size();
  m_numRefresh = 1;
}

void
DhtRouter::bootstrap() {
  for (unsigned int i = 0; i != max_bootstrap_per_pass && !m_contacts->empty(); ++i) {
    contact_type contact = m_contacts->back();
    m_contacts->pop_back();
    resolve(contact);
  }

  if (m_nodes.empty())
    return;

  bootstrap_bucket(bucket());

  for (const DhtNode* node : *bucket())
    if (!node->is_good())
      ping(node->id(), node->address()->c_sockaddr());

  // And every other bucket with room.
  for (const auto& entry : m_routingTable)
    if (entry.second != bucket() && !entry.second->is_full())
      bootstrap_bucket(entry.second);
}

void
DhtRouter::bootstrap_bucket(const DhtBucket* bucket) {
  if (!is_active())
    return;

  HashString target;

  if (bucket == this->bucket()) {
    target = id();
    // Flipping the lowest bit gives the id nearest to ours without being ours, for example a last
    // byte of 0x4a becomes 0x4b. The search thus leads to our closest neighbours.
    target.data()[HashString::size_data - 1] ^= 0x01;
  } else {
    bucket->get_random_id(&target);
  }

  m_server.find_node(*bucket, target);
}

void
DhtRouter::resolve(const contact_type& contact) {
  // The number is bound into the callback, so that the answer can remove its own entry from
  // m_resolving.
  const uint32_t request = m_nextRequest++;

  // A resolver that answers before it returns hands back no handle.
  resolver_slot* handle = manager->connection_manager()->slot_resolver()(
    contact.first.c_str(), AF_INET, SOCK_DGRAM,
    sigc::bind(sigc::mem_fun(*this, &DhtRouter::receive_resolved), request, contact.second));

  if (handle != nullptr)
    m_resolving.emplace(request, handle);
}

void
DhtRouter::receive_resolved(const sockaddr* sa, int, uint32_t request, int port) {
  // The entry goes first, since the lookup is over whether or not it found an address. For an
  // answer given inside resolve() nothing is stored yet and the erase does nothing.
  m_resolving.erase(request);

  if (sa != nullptr)
    contact(sa, port);
}

void
DhtRouter::receive_timeout() {
  schedule(timeout_update);

  // The secrets rotate in this order so that tokens made under the old current one still match as
  // previous.
  m_prevToken = m_curToken;
  m_curToken = random_secret();

  for (const auto& entry : m_nodes) {
    DhtNode* node = entry.second;
    if (node->bucket() == nullptr)
      throw internal_error("DhtRouter::receive_timeout has node without bucket.");

    node->set_good(age(node->last_seen()) < good_seconds);

    // Nodes that are neither good nor bad are pinged to settle their state. Bad ones are left
    // alone until they are older than 14399 s; then one more unanswered ping lets node_inactive()
    // delete them.
    if (!node->is_good() && (!node->is_bad() || age(node->last_seen()) > timeout_remove_node))
      ping(node->id(), node->address()->c_sockaddr());
  }

  for (const auto& entry : m_routingTable) {
    entry.second->update();

    // A full bucket is searched again only if it has not changed for more than 900 s; one with
    // free places is searched in each pass.
    if (!entry.second->is_full() || age(entry.second->last_changed()) > timeout_update)
      bootstrap_bucket(entry.second);
  }

  prune_trackers();

  m_server.update();
  m_numRefresh++;
}

}  // namespace vandrel
