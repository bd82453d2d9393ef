#include "protocol/handshake_manager.h"

namespace vandrel {

void
HandshakeManager::add_incoming(SocketFd fd, const ulex::socket_address&) {
  fd.close();
}

} // namespace vandrel
