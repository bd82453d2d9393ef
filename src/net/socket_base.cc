/*
 * Ties a socket's descriptor to the library's poll: throttles re-arm its read or write event here,
 * and the owner withdraws all its events before closing the descriptor.
 */
#include "net/socket_base.h"

#include <sys/socket.h>

#include "core/manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"

namespace vandrel {

char SocketBase::m_nullBuffer[SocketBase::null_buffer_size];

SocketBase::~SocketBase() noexcept(false) {
  // Descriptor 0 counts as open too; only a negative value passes.
  if (m_fd >= 0)
    throw internal_error("SocketBase::~SocketBase() called but m_fd is still valid");
}

void
SocketBase::remove_from_poll() {
  Poll* poll = manager->poll();
  poll->remove_read(this);
  poll->remove_write(this);
  poll->remove_error(this);
  poll->close(this);
}

void
SocketBase::receive_throttle_down_activate() {
  manager->poll()->insert_read(this);
}

void
SocketBase::receive_throttle_up_activate() {
  manager->poll()->insert_write(this);
}

bool
SocketBase::read_oob(void* buffer) {
  return ::recv(m_fd, buffer, 1, MSG_OOB) == 1;
}

bool
SocketBase::write_oob(const void* buffer) {
  // MSG_NOSIGNAL makes a send to a closed connection return false instead of raising SIGPIPE.
  return ::send(m_fd, buffer, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

}  // namespace vandrel
