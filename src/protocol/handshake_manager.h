#ifndef VANDREL_PROTOCOL_HANDSHAKE_MANAGER_H
#define VANDREL_PROTOCOL_HANDSHAKE_MANAGER_H

#include <cstdint>
#include <sigc++/slot.h>

#include "net/socket_fd.h"

namespace ulex {
class socket_address;
}

namespace vandrel {

class DownloadMain;

// The handshakes in progress. No handshake is run yet: incoming sockets are
// closed at once and outgoing ones are not started.
class HandshakeManager {
public:
  typedef sigc::slot<DownloadMain*, const char*> slot_download;

  HandshakeManager() = default;
  HandshakeManager(const HandshakeManager&) = delete;
  HandshakeManager& operator=(const HandshakeManager&) = delete;

  uint32_t size() const { return 0; }

  // Drops every handshake in progress.
  void clear() {}

  void add_incoming(SocketFd fd, const ulex::socket_address& address);

  // Outgoing handshakes of a download: started, ended, counted.
  void add_outgoing(const ulex::socket_address&, DownloadMain*) {}
  void erase_download(DownloadMain*) {}
  uint32_t size_info(DownloadMain*) const { return 0; }

  // Look-ups of a running download by info hash and by obfuscated hash.
  slot_download& slot_download_id() { return m_slotDownloadId; }
  slot_download& slot_download_obfuscated() { return m_slotDownloadObfuscated; }

private:
  slot_download m_slotDownloadId;
  slot_download m_slotDownloadObfuscated;
};

} // namespace vandrel

#endif
