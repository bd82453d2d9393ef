#ifndef VANDREL_PROTOCOL_HANDSHAKE_MANAGER_H
#define VANDREL_PROTOCOL_HANDSHAKE_MANAGER_H

#include <cstdint>
#include <sigc++/slot.h>
#include <vector>

#include "net/socket_fd.h"
#include "protocol/extensions.h"
#include "vandrel/peer_info.h"

namespace ulex {
class socket_address;
}

namespace vandrel {

class DownloadMain;
class Handshake;
class HashString;

// The handshakes in progress, owned here. Incoming sockets come from the
// listening socket, outgoing ones from the downloads; each successful
// handshake becomes a connection in its download's ConnectionList, and every
// outcome is reported on ConnectionManager::signal_handshake_log().
// Requires an initialized library.
class HandshakeManager : private std::vector<Handshake*> {
public:
  typedef std::vector<Handshake*> base_type;
  typedef sigc::slot<DownloadMain*, const char*> slot_download;

  using base_type::begin;
  using base_type::const_iterator;
  using base_type::end;
  using base_type::iterator;

  HandshakeManager() = default;
  // Deletes what clear() would.
  ~HandshakeManager() noexcept(false) { clear(); }
  HandshakeManager(const HandshakeManager&) = delete;
  HandshakeManager& operator=(const HandshakeManager&) = delete;

  uint32_t size() const { return uint32_t(base_type::size()); }

  // Closes and deletes every handshake; their records are released.
  void clear();

  // Seconds after which a handshake that has not become a connection
  // counts as stalled.
  static constexpr int stall_seconds = 5;

  // The listening socket's accept handler; takes the descriptor. When no
  // socket may be opened, room is made: the oldest handshake goes when it
  // has stalled, else the longest idle connection of a download
  // (ConnectionList::erase_idle). Closes the descriptor when there is no
  // room, the address filter refuses the address or the socket options
  // cannot be set; otherwise starts an incoming handshake.
  void add_incoming(SocketFd fd, const ulex::socket_address& address);

  // Starts a plaintext or encrypted handshake with the peer of an active
  // download, as the connection manager's encryption options say, unless no
  // socket may be opened or the filter refuses the address. Nothing starts,
  // and nothing is logged, when the peer's record is in use, was handed out
  // less than 600 seconds ago (unless given: a peer asked for by name) or
  // has more than 3 strikes, or the socket cannot be opened and connected.
  // The record takes the source, unless it is unknown.
  void add_outgoing(const ulex::socket_address& address, DownloadMain* download, bool given,
                    PeerInfo::source_type source);

  // Closes and deletes the download's handshakes.
  void erase_download(DownloadMain* download);
  // The number of the download's handshakes.
  uint32_t size_info(DownloadMain* download) const;

  // Whether a handshake with the address and port is in progress.
  bool find(const ulex::socket_address& address);

  // Removes the handshake without deleting it. Throws internal_error
  // "HandshakeManager::erase(...) could not find handshake." when absent.
  void erase(Handshake* handshake);

  // Non-blocking, then the connection manager's type of service and buffer
  // sizes where set; false when any of them fails.
  static bool setup_socket(SocketFd fd);

  // Outcomes reported by a handshake, which is deleted by each. A
  // successful one is dropped as ce_duplicate_peer_id when the download
  // has a connection with the same 20-byte peer id, and as
  // ce_not_accepting_connections when its connection list is full. They throw
  // internal_error "HandshakeManager::receive_succeeded(...) called on an
  // inactive handshake." and "HandshakeManager::receive_failed(...) called
  // on an inactive handshake." for an inactive one.
  void receive_succeeded(Handshake* handshake);
  void receive_failed(Handshake* handshake, int message, int error);
  // The deadline passed: the handshake fails as unreachable while
  // connecting, as timed out after that.
  void receive_timeout(Handshake* handshake);

  // Look-ups of a running download by info hash and by obfuscated hash.
  slot_download& slot_download_id() { return m_slotDownloadId; }
  slot_download& slot_download_obfuscated() { return m_slotDownloadObfuscated; }

  // The extension state every handshake starts with.
  static ProtocolExtension* default_extension() { return &m_defaultExtension; }

private:
  // Closes a stalled handshake or an idle connection; false when there is
  // neither.
  bool make_room();

  // Claims the peer's record with claim_flags (PeerList::connect_*),
  // connects and starts the handshake.
  void create_outgoing(const ulex::socket_address& address, DownloadMain* download, int options, int claim_flags,
                       PeerInfo::source_type source);

  static ProtocolExtension m_defaultExtension;

  slot_download m_slotDownloadId;
  slot_download m_slotDownloadObfuscated;
};

// Takes the handshake out of the poll, closes its socket, releases its
// record and deletes it.
void handshake_manager_delete_handshake(Handshake* handshake);

}  // namespace vandrel

#endif
