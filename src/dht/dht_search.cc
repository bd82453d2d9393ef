/*
 * Holds the candidates of one lookup in a map sorted by distance to the target and walks it from
 * the closest outward. get_contact hands out the node at m_next and node_status takes its outcome
 * back, so m_pending returns to zero only when each node handed out got its status. New contacts
 * may sort before m_next, so they set m_restart and the next get_contact trims and finds its place
 * again. For an announce, start_announce turns the remaining good nodes into a second round, and
 * the destructor tells the tracker how it ended.
 */
#include "dht/dht_search.h"

#include <algorithm>
#include <memory>

#include "dht/dht_bucket.h"
#include "tracker/tracker_dht.h"
#include "vandrel/exceptions.h"

namespace vandrel {

bool
dht_compare_closer::operator()(const DhtNode* a, const DhtNode* b) const {
  const unsigned char* ida = reinterpret_cast<const unsigned char*>(a->id().data());
  const unsigned char* idb = reinterpret_cast<const unsigned char*>(b->id().data());
  const unsigned char* target = reinterpret_cast<const unsigned char*>(m_target.data());

  // The first differing byte decides, compared after XOR with the target: for target 0x10, a 0x12
  // and b 0x18 the distances are 0x02 and 0x08, so a sorts first.
  for (size_t i = 0; i < HashString::size_data; ++i)
    if (ida[i] != idb[i])
      return (ida[i] ^ target[i]) < (idb[i] ^ target[i]);

  return false;
}

DhtSearch::DhtSearch(const HashString& target, const DhtBucket& bucket)
    : base_type(dht_compare_closer(target)),
      m_next(end()),
      m_target(target) {
  add_contacts(bucket);
}

DhtSearch::~DhtSearch() noexcept(false) {
  if (m_pending != 0)
    throw internal_error("DhtSearch::~DhtSearch called with pending transactions.");

  if (m_concurrency != base_concurrency)
    throw internal_error("DhtSearch::~DhtSearch with invalid concurrency limit.");

  for (value_type& candidate : *this)
    delete candidate.first;
}

bool
DhtSearch::add_contact(const HashString& id, const sockaddr* sa) {
  // The map holds a bare pointer, so the unique_ptr frees the node when its id is a duplicate and
  // lets go only after the insertion took it over.
  std::unique_ptr<DhtNode> node(new DhtNode(id, sa));

  if (!emplace(node.get(), this).second)
    return false;

  node.release();
  m_restart = true;
  return true;
}

// The buckets in the order of the router's closest nodes: the bucket, the
// ones nearer to our own id, then the ones farther.
void
DhtSearch::add_contacts(const DhtBucket& bucket) {
  unsigned int added = 0;
  unsigned int not_bad = 0;

  auto offer = [&](const DhtBucket* source) {
    for (const DhtNode* node : *source) {
      // With 18 added of which 5 are not bad, the walk goes on but takes only nodes that are not
      // bad, ending at 21 at most.
      if (added >= max_contacts && not_bad >= min_good_seeds)
        return false;

      if (added >= max_contacts && node->is_bad())
        continue;

      if (add_contact(node->id(), node->address()->c_sockaddr())) {
        added++;
        not_bad += !node->is_bad();
      }
    }

    return true;
  };

  if (!offer(&bucket))
    return;

  for (const DhtBucket* nearer = bucket.child(); nearer != nullptr; nearer = nearer->child())
    if (!offer(nearer))
      return;

  for (const DhtBucket* farther = bucket.parent(); farther != nullptr; farther = farther->parent())
    if (!offer(farther))
      return;
}

// Trimming before the concurrency check bounds the candidates that replies
// add while every query slot is taken; the nodes kept are the same.
DhtSearch::iterator
DhtSearch::get_contact() {
  if (m_restart)
    trim(false);

  if (m_pending >= m_concurrency || m_next == end())
    return end();

  iterator contact = m_next;
  contact->first->set_pinged(true);
  m_pending++;
  m_contacted++;

  // Nothing uncontacted lies before contact, since trim set m_next to the first such node, so
  // looking ahead is enough.
  m_next = std::find_if(std::next(contact), end(), [](const value_type& v) { return node_uncontacted(v.first); });
  return contact;
}

void
DhtSearch::trim(bool final) {
  m_next = end();

  unsigned int good_quota = is_announce() ? max_announce : 0;
  unsigned int closest_quota = final ? 0 : max_contacts;

  for (iterator itr = begin(); itr != end();) {
    const DhtNode* node = itr->first;

    // A pinged node stays whatever the quotas say, because node_status will still be called with
    // its iterator.
    if (!node->is_pinged() && closest_quota == 0 && !(node->is_good() && good_quota != 0)) {
      itr = delete_node(itr);
      continue;
    }

    if (m_next == end() && node_uncontacted(node))
      m_next = itr;

    // Each kept node uses up a closest place, pinged and bad ones too, and a good one also a good
    // place. Both counters stop at zero, as they are unsigned and would wrap.
    closest_quota -= closest_quota != 0;
    good_quota -= node->is_good() && good_quota != 0;
    ++itr;
  }

  m_restart = false;
}

void
DhtSearch::node_status(iterator node, bool success) {
  if (node == end() || !node->first->is_pinged())
    throw internal_error("DhtSearch::node_status called for invalid/inactive node.");

  if (success) {
    node->first->replied();
    m_replied++;
  } else {
    node->first->set_bad();
  }

  node->first->set_pinged(false);
  m_pending--;
}

bool
DhtSearch::node_uncontacted(const DhtNode* node) {
  return !node->is_pinged() && !node->is_good() && !node->is_bad();
}

DhtSearch::iterator
DhtSearch::delete_node(iterator itr) {
  delete itr->first;
  return erase(itr);
}

DhtAnnounce::~DhtAnnounce() noexcept(false) {
  if (!m_started || m_pending != 0)
    throw internal_error("DhtAnnounce::~DhtAnnounce called while announce not complete.");

  // Peers come only with get_peers replies, so a tracker holding peers
  // always has a reply counted.
  if (m_tracker->state() != TrackerDht::state_announcing)
    m_tracker->receive_failed(m_contacted != 0 ? "DHT search unsuccessful."
                                               : "No DHT nodes available for peer search.");
  else if (m_replied == 0)
    m_tracker->receive_failed("Announce failed");
  else
    m_tracker->receive_success();
}

DhtSearch::iterator
DhtAnnounce::start_announce() {
  trim(true);

  if (empty())
    return end();

  // With nothing pending, trim(true) leaves just good nodes, at most 8 and none uncontacted, so
  // m_next is end() here.
  if (!m_started || m_pending != 0 || m_next != end() || size() > max_announce)
    throw internal_error("DhtSearch::start_announce called in inconsistent state.");

  // Replaces the counts of the lookup, so success and progress are measured on the get_peers round
  // alone.
  m_pending = m_contacted = uint32_t(size());
  m_replied = 0;
  m_tracker->receive_announcing();

  for (iterator itr = begin(); itr != end(); ++itr)
    itr->first->set_pinged(true);

  return begin();
}

void
DhtAnnounce::receive_peers(const std::vector<std::string>& values) {
  m_tracker->receive_peers(values);
}

void
DhtAnnounce::update_status() {
  m_tracker->receive_progress(int(m_replied), int(m_contacted));
}

}  // namespace vandrel
