#include "core/socket_set.h"

#include "vandrel/exceptions.h"

namespace vandrel {

SocketSet::SocketSet(size_type open_max) : m_table(open_max, npos) {
  m_events.reserve(open_max);
  m_erased.reserve(open_max);
}

// Negative descriptors wrap to large unsigned values and so fail the same
// bound as descriptors that are too high.
SocketSet::size_type&
SocketSet::index_of(const Event* event, const char* message) {
  size_type fd = static_cast<size_type>(event->get_file_desc());

  if (fd >= m_table.size())
    throw internal_error(message);

  return m_table[fd];
}

bool
SocketSet::has(const Event* event) const {
  size_type fd = static_cast<size_type>(event->get_file_desc());

  return fd < m_table.size() && m_table[fd] != npos && m_table[fd] < m_events.size();
}

void
SocketSet::insert(Event* event) {
  size_type& index = index_of(event, "Tried to insert an out-of-bounds file descriptor to SocketSet");

  if (index != npos)
    return;

  index = size();
  m_events.push_back(event);
}

void
SocketSet::erase(Event* event) {
  size_type& index = index_of(event, "Tried to erase an out-of-bounds file descriptor from SocketSet");

  if (index == npos)
    return;

  m_events[index] = nullptr;
  m_erased.push_back(index);
  index = npos;
}

void
SocketSet::prepare() {
  for (size_type pos : m_erased)
    _replace_with_last(pos);

  m_erased.clear();
}

void
SocketSet::_replace_with_last(size_type pos) {
  while (!m_events.empty() && m_events.back() == nullptr)
    m_events.pop_back();

  // Handlers that erase and re-insert within one pass append past the last
  // live event, so an erased position can lie beyond the table by at most
  // the number of erasures not yet compacted.
  if (pos >= m_table.size() + m_erased.size())
    throw internal_error("SocketSet::_replace_with_last(...) input out-of-bounds");

  // An erased position is null, so after the trailing nulls are gone it is
  // either past the end or before the last element.
  if (pos + 1 >= m_events.size())
    return;

  Event* moved = m_events.back();
  m_events.pop_back();
  m_events[pos] = moved;

  // The moved event was inserted with a descriptor inside the table; a
  // subclass that changed m_fd while still in a set broke that.
  index_of(moved, "SocketSet::_replace_with_last(...) moved event has an out-of-bounds file descriptor") = pos;
}

}  // namespace vandrel
