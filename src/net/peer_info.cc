/*
 * Keeps one host's peer record, which owns a heap-allocated socket address and throws on
 * destruction while transfers are counted or the peer is blocked.
 */
#include "vandrel/peer_info.h"

#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

namespace vandrel {

PeerInfo::PeerInfo(const sockaddr* address)
    : m_flags(0),
      m_options(),
      m_failedCounter(0),
      m_transferCounter(0),
      m_lastConnection(0),
      m_lastHandshake(0),
      m_listenPort(0),
      m_address(new ulex::socket_address(ulex::socket_address::from_sockaddr(address))),
      m_connection(nullptr) {}

PeerInfo::~PeerInfo() noexcept(false) {
  delete m_address;

  if (m_transferCounter != 0)
    throw internal_error("PeerInfo::~PeerInfo() m_transferCounter != 0.");

  if (is_blocked())
    throw internal_error("PeerInfo::~PeerInfo() peer is blocked.");
}

const sockaddr*
PeerInfo::socket_address() const {
  return m_address->c_sockaddr();
}

void
PeerInfo::set_port(uint16_t port) {
  // PeerList's key points at this very address, but its order ignores ports, so changing the port
  // in place leaves the table sorted.
  m_address->set_port(port);
}

}  // namespace vandrel
