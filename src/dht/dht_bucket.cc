/*
 * Keeps the nodes of one id range with running good and bad counts, and divides the range when
 * asked. Adding and removing adjust the counts from the node's current flags, so a flag that
 * changes while the node is inside needs a matching adjustment or a recount. Splitting computes a
 * middle id, hands the lower half to a new bucket and relinks the chain so that it still leads
 * towards our own id.
 */
#include "dht/dht_bucket.h"

#include <algorithm>
#include <cstdlib>

#include "core/globals.h"
#include "dht/dht_node.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// The next 160-bit number, carrying from the last byte up.
HashString
increment(HashString id) {
  // A byte that wraps to zero carries into the one before it: an ending of 7F FF becomes 80 00. An
  // id of all FF bytes wraps to zero.
  for (int i = HashString::size_data - 1; i >= 0; --i) {
    unsigned char& byte = reinterpret_cast<unsigned char&>(id.data()[i]);
    if (++byte != 0)
      break;
  }

  return id;
}

}  // namespace

DhtBucket::DhtBucket(const HashString& begin, const HashString& end)
    : m_lastChanged(uint32_t(cachedTime.seconds())),
      m_begin(begin),
      m_end(end) {
  // Reserving the full capacity up front spares reallocation while the bucket holds no more than
  // num_nodes.
  reserve(num_nodes);
}

void
DhtBucket::touch() {
  m_lastChanged = uint32_t(cachedTime.seconds());
}

void
DhtBucket::add_node(DhtNode* node) {
  push_back(node);
  touch();

  if (node->is_good())
    m_good++;
  else if (node->is_bad())
    m_bad++;
}

void
DhtBucket::remove_node(DhtNode* node) {
  iterator itr = std::find(begin(), end(), node);
  if (itr == end())
    throw internal_error("DhtBucket::remove_node called for node not in bucket.");

  erase(itr);

  // The flags must be the same as when the node was last counted, otherwise the wrong counter
  // drops.
  if (node->is_good())
    m_good--;
  else if (node->is_bad())
    m_bad--;
}

void
DhtBucket::count() {
  m_good = std::count_if(begin(), end(), [](const DhtNode* node) { return node->is_good(); });
  m_bad = std::count_if(begin(), end(), [](const DhtNode* node) { return node->is_bad(); });
}

DhtBucket::iterator
DhtBucket::find_replacement_candidate(bool only_oldest) {
  if (!only_oldest) {
    iterator bad = std::find_if(begin(), end(), [](const DhtNode* node) { return node->is_bad(); });
    if (bad != end())
      return bad;
  }

  // min_element keeps the first of equal ones.
  return std::min_element(begin(), end(),
                          [](const DhtNode* a, const DhtNode* b) { return a->last_seen() < b->last_seen(); });
}

void
DhtBucket::get_mid_point(HashString* middle) const {
  *middle = m_end;

  const unsigned char* first = reinterpret_cast<const unsigned char*>(m_begin.data());
  const unsigned char* last = reinterpret_cast<const unsigned char*>(m_end.data());

  // For a range from all 00 to all FF the first byte becomes (0 + 255) / 2 = 7F and the rest stay
  // FF, so the upper half begins at 80 00 and so on. Equal bounds have no differing byte and leave
  // the middle at the end.
  size_t i = std::mismatch(first, first + HashString::size_data, last).first - first;
  if (i != HashString::size_data)
    middle->data()[i] = char((unsigned(first[i]) + unsigned(last[i])) / 2);
}

void
DhtBucket::get_random_id(HashString* rand_id) const {
  for (size_t i = 0; i != HashString::size_data; ++i) {
    const unsigned char first = m_begin.data()[i];
    const unsigned char last = m_end.data()[i];
    // The mask keeps the offset between 0 and last - first when last is not below first; with 80
    // and FF it is 7F, giving 80 to FF.
    rand_id->data()[i] = char(first + (::random() & (last - first)));
  }
}

DhtBucket*
DhtBucket::split(const HashString& own_id) {
  HashString middle;
  get_mid_point(&middle);

  DhtBucket* other = new DhtBucket(m_begin, middle);
  // Moving the begin first makes the range test below select the nodes that stay.
  m_begin = increment(middle);

  // The nodes below the new begin move, in their order, to the new bucket.
  iterator moved = std::stable_partition(begin(), end(), [this](DhtNode* node) { return node->is_in_range(this); });
  for (iterator itr = moved; itr != end(); ++itr) {
    (*itr)->set_bucket(other);
    other->push_back(*itr);
  }
  erase(moved, end());

  // A split is not activity, so the new bucket inherits the old time instead of the construction
  // time.
  other->m_lastChanged = m_lastChanged;
  count();
  other->count();

  // The half holding our id becomes the child end. This overwrites m_child, so the bucket being
  // split must be the last in the chain.
  if (other->is_in_range(own_id)) {
    m_child = other;
    other->m_parent = this;

  } else {
    // Otherwise the new bucket is farther away and goes between this one and its former parent,
    // with links updated on both sides.
    if (m_parent != nullptr)
      m_parent->m_child = other;

    other->m_parent = m_parent;
    other->m_child = this;
    m_parent = other;
  }

  return other;
}

}  // namespace vandrel
