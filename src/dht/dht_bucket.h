#ifndef VANDREL_DHT_DHT_BUCKET_H
#define VANDREL_DHT_DHT_BUCKET_H

#include <cstdint>
#include <vector>

#include "vandrel/hash_string.h"

namespace vandrel {

class DhtNode;

// One k-bucket of the routing table: the nodes (not owned) whose ids lie in
// [begin, end], at most num_nodes of them, with counts of the good and the
// bad ones. Buckets are linked from the farthest from our own id (parent
// side) to the one holding it (child side). Ids compare as unsigned
// big-endian 160-bit numbers; times are seconds of cachedTime.
class DhtBucket : private std::vector<DhtNode*> {
public:
  typedef std::vector<DhtNode*> base_type;
  using base_type::begin;
  using base_type::const_iterator;
  using base_type::empty;
  using base_type::end;
  using base_type::iterator;
  using base_type::size;

  static constexpr unsigned int num_nodes = 8;

  DhtBucket(const HashString& begin, const HashString& end);

  DhtBucket(const DhtBucket&) = delete;
  DhtBucket& operator=(const DhtBucket&) = delete;

  const HashString& id_range_begin() const { return m_begin; }
  const HashString& id_range_end() const { return m_end; }
  bool is_in_range(const HashString& id) const { return !(id < m_begin) && !(m_end < id); }

  bool is_full() const { return size() >= num_nodes; }
  bool has_space() const { return !is_full(); }

  uint32_t num_good() const { return m_good; }
  uint32_t num_bad() const { return m_bad; }

  uint32_t last_changed() const { return m_lastChanged; }
  void touch();  // last changed = now

  DhtBucket* parent() const { return m_parent; }  // farther from our id
  DhtBucket* child() const { return m_child; }    // nearer to our id
  void set_parent(DhtBucket* parent) { m_parent = parent; }
  void set_child(DhtBucket* child) { m_child = child; }

  // Appends the node, touches the bucket and counts it good or bad.
  void add_node(DhtNode* node);
  // Removes the node, later ones moving up. Throws internal_error
  // "DhtBucket::remove_node called for node not in bucket." when absent.
  void remove_node(DhtNode* node);

  // Recounts the good and bad nodes from their flags.
  void count();
  void update() { count(); }

  // The first bad node unless only_oldest; otherwise, and when none is bad,
  // the node with the smallest last seen (the first of equal ones); end()
  // when empty.
  iterator find_replacement_candidate(bool only_oldest = false);

  // A copy of end whose first byte that differs from begin is (begin byte
  // + end byte) / 2.
  void get_mid_point(HashString* middle) const;
  // A random id within the range, byte by byte.
  void get_random_id(HashString* rand_id) const;

  // Splits at the mid point: returns the new bucket over [begin, mid],
  // this one keeping [mid + 1, end], with the nodes moved and the links set
  // as their ranges lie to own_id.
  DhtBucket* split(const HashString& own_id);

private:
  uint32_t m_lastChanged;
  uint32_t m_good = 0;
  uint32_t m_bad = 0;
  DhtBucket* m_parent = nullptr;
  DhtBucket* m_child = nullptr;
  HashString m_begin;
  HashString m_end;
};

}  // namespace vandrel

#endif
