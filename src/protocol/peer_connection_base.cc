#include "protocol/peer_connection_base.h"

#include "core/manager.h"
#include "download/download_main.h"
#include "protocol/extensions.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"

namespace vandrel {

PeerConnectionBase::~PeerConnectionBase() noexcept {
  cleanup();

  if (m_extensions != nullptr && !m_extensions->is_default())
    delete m_extensions;
}

void
PeerConnectionBase::initialize(DownloadMain* download, PeerInfo* peer_info, SocketFd fd, Bitfield* bitfield,
                               EncryptionInfo* encryption, ProtocolExtension* extensions) {
  if (get_fd().is_valid())
    throw internal_error("Tried to re-set PeerConnection.");

  if (!fd.is_valid())
    throw internal_error("PeerConnectionBase::set(...) received bad input.");

  set_fd(fd);
  m_peerInfo = peer_info;
  m_download = download;
  m_encryption = *encryption;
  m_extensions = extensions;
  m_bitfield.swap(*bitfield);

  manager->poll()->open(this);
  manager->poll()->insert_read(this);
  manager->poll()->insert_error(this);
}

void
PeerConnectionBase::cleanup() {
  if (!get_fd().is_valid())
    return;

  Poll* poll = manager->poll();
  poll->remove_read(this);
  poll->remove_write(this);
  poll->remove_error(this);
  poll->close(this);

  manager->connection_manager()->dec_socket_count();
  get_fd().close();
  m_fd = -1;
  m_download = nullptr;
}

void
PeerConnectionBase::event_read() {
  try {
    read_stream_throws(m_nullBuffer, null_buffer_size);
  } catch (const network_error&) {
    m_download->connection_list()->erase(this, 0);
  }
}

void
PeerConnectionBase::event_write() {
  manager->poll()->remove_write(this);
}

void
PeerConnectionBase::event_error() {
  m_download->connection_list()->erase(this, 0);
}

} // namespace vandrel
