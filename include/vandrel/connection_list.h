#ifndef VANDREL_CONNECTION_LIST_H
#define VANDREL_CONNECTION_LIST_H

#include <cstdint>
#include <sigc++/signal.h>
#include <sigc++/slot.h>
#include <sys/socket.h>
#include <vector>

#include "vandrel/export.h"
#include "vandrel/peer.h"

namespace vandrel {

class AddressList;
class Bitfield;
class DownloadMain;
class EncryptionInfo;
class PeerConnectionBase;
class PeerInfo;
class ProtocolExtension;
class SocketFd;

// A download's established peer connections, unordered, between a minimum
// the download connects up to and a maximum no connection is added beyond.
// The list owns the connections. Reached through Download::connection_list().
class VANDREL_EXPORT ConnectionList : private std::vector<Peer*> {
public:
  typedef std::vector<Peer*> base_type;
  typedef sigc::signal<void, Peer*> signal_peer_type;
  // Makes a connection of the download's type; the argument tells whether
  // the handshake was encrypted.
  typedef sigc::slot<PeerConnectionBase*, bool> slot_new_conn_type;

  using base_type::const_iterator;
  using base_type::iterator;
  using base_type::value_type;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::front;
  using base_type::size;

  explicit ConnectionList(DownloadMain* download) : m_download(download) {}
  // Deletes what clear() would.
  ~ConnectionList() { clear(); }
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  // Deletes every connection and empties the list, without signals or
  // clean-up.
  void clear();

  // Connections the download opens outgoing ones up to; default 50.
  // Throws input_error above 65536, keeping the old value.
  uint32_t min_size() const { return m_minSize; }
  void set_min_size(uint32_t n);

  // Connections at which no more are added; default 100. 0 means
  // unlimited (the largest unsigned value is stored). Updates whether the
  // download accepts new peers and rebalances its upload unchoking. Throws
  // input_error above 65536, keeping the old value.
  uint32_t max_size() const { return m_maxSize; }
  void set_max_size(uint32_t n);

  // Seconds a connection must have been open before it counts as idle:
  // we are not interested in the peer, and it is not interested in us or
  // has held an upload slot for 10 seconds without taking data.
  static constexpr uint32_t idle_seconds = 15;

  // Makes a connection through the factory slot from what a handshake
  // hands over (record, socket, the peer's bitfield, encryption and
  // extension state), initializes it and files it as insert_connection()
  // does; the record's connection becomes the new one. When the list holds
  // max_size() connections, an idle one is erased to make room; null, with
  // nothing taken, when none is idle. Throws
  // internal_error "ConnectionList::insert(...) received a NULL pointer."
  // for a null bitfield or when the factory makes nothing.
  PeerConnectionBase* insert(PeerInfo* peer_info, const SocketFd& fd, Bitfield* bitfield, EncryptionInfo* encryption,
                             ProtocolExtension* extensions);

  // Removes the connection (the last one takes its place), emits
  // signal_disconnected, cleans the connection up, releases its record in
  // the peer list with the disconnection time set, and deletes it. Flags
  // are not used. Throws internal_error for an iterator outside the list.
  void erase(iterator pos, int flags);
  // The same for a connection given by identity; one not in the list
  // throws as above.
  void erase(Peer* peer, int flags);
  // The same for the connection of a record; nothing when it has none here.
  void erase(PeerInfo* info, int flags);

  // Erases from the back until only the connections before first remain.
  void erase_remaining(iterator first, int flags);
  // Erases every connection whose peer has all chunks.
  void erase_seeders();
  // Erases the connection that has been idle the longest (see
  // idle_seconds). False when no connection is idle.
  bool erase_idle();

  // The connection whose record has the 20-byte peer id, or end().
  iterator find(const char* id);
  // The connection whose record has the address (address and port), or
  // end().
  iterator find(const sockaddr* address);

  // Sorts the connections by address and port and removes from the list,
  // which must be sorted in that order, every address of a connection.
  void set_difference(AddressList* list);

  // Emitted after a connection is added, and when one is removed before it
  // is torn down.
  signal_peer_type& signal_connected() { return m_signalConnected; }
  signal_peer_type& signal_disconnected() { return m_signalDisconnected; }

  void slot_new_connection(const slot_new_conn_type& slot) { m_slotNewConnection = slot; }

protected:
  // Files a connection that is initialized with its record: stamps the
  // record's last connection time, appends the connection, updates whether
  // the download accepts new peers and emits signal_connected.
  void insert_connection(Peer* peer);

private:
  void update_accepting();

  DownloadMain* m_download;  // the owner
  uint32_t m_minSize = 50;
  uint32_t m_maxSize = 100;  // the largest value: unlimited

  signal_peer_type m_signalConnected;
  signal_peer_type m_signalDisconnected;
  slot_new_conn_type m_slotNewConnection;
};

}  // namespace vandrel

#endif
