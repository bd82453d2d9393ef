#ifndef VANDREL_PEER_LIST_H
#define VANDREL_PEER_LIST_H

#include <cstdint>
#include <map>
#include <memory>
#include <sys/socket.h>

#include "vandrel/export.h"
#include "vandrel/peer_info.h"

namespace vandrel {

class AddressList;
class AvailableList;
class socket_address_key;

// Every peer a download has heard of, one PeerInfo record per endpoint,
// and the pool of addresses it may still connect to. Records are kept
// under the host order (IPv4 address, ports ignored), so all records of one
// host are adjacent. The list owns its records and the pool. Reached
// through Download::peer_list(); walking the records is for the library,
// which has the key type.
class VANDREL_EXPORT PeerList : private std::multimap<socket_address_key, PeerInfo*> {
public:
  typedef std::multimap<socket_address_key, PeerInfo*> base_type;

  using base_type::const_iterator;
  using base_type::iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;

  // insert_address()
  static constexpr int address_available = 0x01;

  // connected()
  static constexpr int connect_incoming = 0x01;
  static constexpr int connect_keep_handshakes = 0x02;
  static constexpr int connect_filter_recent = 0x04;

  // disconnected()
  static constexpr int disconnect_set_time = 0x08;

  // cull_peers()
  static constexpr int cull_old = 0x01;
  static constexpr int cull_keep_interesting = 0x02;

  PeerList();
  // Deletes every record and the pool; throws internal_error from a record
  // that is still referred to (see ~PeerInfo).
  ~PeerList() noexcept(false);
  PeerList(const PeerList&) = delete;
  PeerList& operator=(const PeerList&) = delete;

  // A new record for an AF_INET address whose host has none yet, listening
  // on the address's port, with the unknown client; with address_available
  // and a non-zero port the address also goes to the pool. Null, changing
  // nothing, for another family or a known host. Requires the library to
  // be initialized.
  PeerInfo* insert_address(const sockaddr* address, int flags);

  // Offers the AF_INET addresses with a non-zero port of the list to the
  // pool, skipping hosts that are connected or had a handshake within 600
  // seconds (for a host never connected to, only on the port that was
  // tried); returns how many it offered. The pool takes at most its
  // maximum and refuses duplicates and addresses that are never peers, and
  // keeps the source for the record of a connection made to the address.
  uint32_t insert_available(const AddressList* list, PeerInfo::source_type source = PeerInfo::source_unknown);

  AvailableList* available_list() { return m_available.get(); }
  uint32_t available_list_size() const;

  // Claims the host's record for a new handshake, creating it when the
  // host is new. Null for another family, a host already claimed (with
  // connect_keep_handshakes, when it is in a handshake on another port,
  // the address goes to the pool's buffer), and, with
  // connect_filter_recent, a record handed out less than 600 seconds ago
  // (when the host was never connected to, only for the port that was
  // tried: a dead port does not hold back a live one). Otherwise the record is marked connected (and incoming with
  // connect_incoming) and stamped with the handshake time.
  PeerInfo* connected(const sockaddr* address, int flags);

  // Releases a claimed record: not connected, port 0, and with
  // disconnect_set_time the last connection time is now. Throws
  // internal_error for the end iterator, a record that is not connected,
  // or one this list does not hold. The iterator form returns the next
  // record.
  void disconnected(PeerInfo* info, int flags);
  iterator disconnected(iterator itr, int flags);

  // Deletes free records, keeping those connected, referred to by block
  // transfers, blocked by initial seeding, or with a last connection at or
  // after the limit: a day ago with cull_old, else the beginning of time (so
  // nothing is deleted). With cull_keep_interesting, records with strikes
  // stay too. Returns the number deleted.
  uint32_t cull_peers(int flags);

private:
  // The first record of the address's host, or end().
  iterator find_host(const sockaddr* address);
  PeerInfo* create_record(const sockaddr* address);

  std::unique_ptr<AvailableList> m_available;
};

}  // namespace vandrel

#endif
