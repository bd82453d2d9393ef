#ifndef VANDREL_CORE_SOCKET_SET_H
#define VANDREL_CORE_SOCKET_SET_H

#include <cstdint>
#include <vector>

#include "vandrel/event.h"

namespace vandrel {

// A set of events with constant-time insert, erase and lookup through an
// index table by descriptor. Erasing leaves a null in the vector and records
// its position; prepare() compacts, so that a dispatch pass over the vector
// never sees elements move. Iteration order is insertion order except where
// compaction moved the last element into an erased position.
class SocketSet {
public:
  typedef uint32_t size_type;

  static constexpr size_type npos = static_cast<size_type>(-1);

  // Room for events with descriptors below open_max, reserved up front so
  // that inserts and erases do not allocate.
  explicit SocketSet(size_type open_max);

  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  size_type open_max() const { return static_cast<size_type>(m_table.size()); }

  // The vector, nulls included until the next prepare().
  size_type size() const { return static_cast<size_type>(m_events.size()); }
  bool empty() const { return m_events.empty(); }
  Event* operator[](size_type pos) const { return m_events[pos]; }

  // False for descriptors outside the table.
  bool has(const Event* event) const;

  // No effect when the descriptor is already in the set. Throws
  // internal_error when it is outside the table.
  void insert(Event* event);

  // No effect when the descriptor is absent. Throws internal_error when it
  // is outside the table.
  void erase(Event* event);

  // Fills the positions erased since the last prepare() and empties the
  // erased list; afterwards the vector holds no null.
  void prepare();

  // Drops trailing nulls, then moves the last element into pos when pos is
  // still inside the vector. Throws internal_error when pos cannot be a
  // position of the vector.
  void _replace_with_last(size_type pos);

private:
  // The table entry of the event's descriptor; throws internal_error with
  // the message given when the descriptor is outside the table.
  size_type& index_of(const Event* event, const char* message);

  std::vector<Event*> m_events;     // null where erased since prepare()
  std::vector<size_type> m_table;   // descriptor -> position, or npos
  std::vector<size_type> m_erased;  // positions in order of erasure
};

}  // namespace vandrel

#endif
