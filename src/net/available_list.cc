/*
 * Keeps the address vector and m_keys in step: additions go through push_back() and removals
 * through remove_at(), and each changes both.
 */
#include "net/available_list.h"

#include <algorithm>
#include <cstdlib>

#include "vandrel/exceptions.h"

namespace vandrel {

bool
AvailableList::is_peer_address(const ulex::socket_address& address) {
  const uint32_t host = address.address();

  return address.family() == AF_INET && address.port() != 0 && host != 0 && host != 0xffffffff && (host >> 28) != 0xe;
}

bool
AvailableList::push_back(const ulex::socket_address* address, source_type source) {
  // The emplace is tested last, so a full pool or a refused address leaves no key behind. A
  // duplicate keeps its first source.
  if (size() >= m_maxSize || !is_peer_address(*address) || !m_keys.emplace(key(*address), source).second)
    return false;

  base_type::push_back(*address);
  return true;
}

ulex::socket_address
AvailableList::pop_random(source_type* source) {
  if (empty())
    throw internal_error("AvailableList::pop_random() called on an empty container");

  size_t index = size_t(::random()) % size();
  ulex::socket_address result = (*this)[index];
  // Must precede remove_at(), which erases the key.
  if (source != nullptr)
    *source = m_keys.at(key(result));

  remove_at(index);
  return result;
}

void
AvailableList::erase(const ulex::socket_address& address) {
  if (!is_peer_address(address) || m_keys.count(key(address)) == 0)
    return;

  remove_at(std::find(base_type::begin(), base_type::end(), address) - base_type::begin());
}

void
AvailableList::insert(const AddressList* list) {
  // Reordering is harmless to m_keys, which stores no positions.
  std::sort(base_type::begin(), base_type::end());

  for (const ulex::socket_address& address : *list)
    push_back(&address);
}

void
AvailableList::reserve(size_t n) {
  base_type::reserve(std::min<size_t>(n, m_maxSize));
}

void
AvailableList::remove_at(size_t index) {
  // The key goes first, while the slot still holds the address being removed.
  m_keys.erase(key((*this)[index]));
  (*this)[index] = back();
  pop_back();
}

}  // namespace vandrel
