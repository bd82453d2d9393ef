#ifndef VANDREL_NET_AVAILABLE_LIST_H
#define VANDREL_NET_AVAILABLE_LIST_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "net/address_list.h"
#include "ulex/socket_address.h"
#include "vandrel/peer_info.h"

namespace vandrel {

// The pool of addresses a download may still connect to, at most
// max_size() of them and each (address, port) once. Whatever a tracker or
// peer exchange delivers, the pool refuses addresses that are never peers
// (see is_peer_address()) and stops growing at the maximum; a key map
// beside the vector keeps the duplicate check constant-time and where each
// address came from.
class AvailableList : private std::vector<ulex::socket_address> {
public:
  typedef std::vector<ulex::socket_address> base_type;

  using base_type::const_iterator;
  using base_type::capacity;
  using base_type::empty;
  using base_type::size;

  // Read-only: every change goes through the members below, which keep the
  // key set.
  const_iterator begin() const { return base_type::begin(); }
  const_iterator end() const { return base_type::end(); }

  static constexpr uint32_t default_max_size = 1000;

  AvailableList() = default;
  AvailableList(const AvailableList&) = delete;
  AvailableList& operator=(const AvailableList&) = delete;

  uint32_t max_size() const { return m_maxSize; }

  // AF_INET, a non-zero port, and an address other than 0.0.0.0,
  // 255.255.255.255 and the multicast block 224.0.0.0/4.
  static bool is_peer_address(const ulex::socket_address& address);

  typedef PeerInfo::source_type source_type;

  // Appends the address unless the pool is full, already holds it (same
  // address and port) or it is not a peer address; true when appended.
  bool push_back(const ulex::socket_address* address, source_type source = PeerInfo::source_unknown);

  // Removes and returns the element at random() % size(), moving the last
  // element into its place; source, when given, gets where it came from.
  // Throws internal_error when empty.
  ulex::socket_address pop_random(source_type* source = nullptr);

  // Removes the equal element the same way; nothing when absent.
  void erase(const ulex::socket_address& address);

  // Sorts the pool in the exact order (address, then port) and appends the
  // addresses of the list that it lacks, up to the maximum.
  void insert(const AddressList* list);

  // Grows the vector's capacity towards n, never beyond max_size().
  void reserve(size_t n);

  // Addresses set aside while their host was busy in a handshake on another
  // port; the download merges them into the pool before it next connects.
  AddressList* buffer() { return &m_buffer; }

private:
  static uint64_t key(const ulex::socket_address& address) {
    return (uint64_t(address.address()) << 16) | address.port();
  }

  void remove_at(size_t index);

  uint32_t m_maxSize = default_max_size;
  std::unordered_map<uint64_t, source_type> m_keys;  // key() of every element, and its source
  AddressList m_buffer;
};

}  // namespace vandrel

#endif
