#include "net/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/manager.h"
#include "ulex/socket_address.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/poll.h"

namespace vandrel {

// Connections the kernel holds for accept(): a burst of peers, as a crowd
// brings, must not push a good peer's connection out (the system may lower
// it to its own limit).
static const int listen_backlog = 1024;

Listen::~Listen() noexcept(false) {
  close();
}

bool
Listen::open(uint16_t first, uint16_t last, const ulex::socket_address* bind_address) {
  close();

  if (first == 0 || last == 0 || first > last)
    throw input_error("Tried to open listening port with an invalid range.");

  return open_range(first, last, bind_address);
}

bool
Listen::open_any(const ulex::socket_address* bind_address) {
  close();
  return open_range(0, 0, bind_address);
}

bool
Listen::open_range(uint16_t first, uint16_t last, const ulex::socket_address* bind_address) {
  if (bind_address->family() != AF_INET && bind_address->family() != AF_INET6)
    throw input_error("Listening socket must be bound to an inet or inet6 address.");

  open_socket();
  if (!bind_range(first, last, bind_address)) {
    close_fd();
    return false;
  }

  // A descriptor the poll cannot take leaves the listener closed.
  try {
    manager->poll()->open(this);
  } catch (...) {
    close_fd();
    m_port = 0;
    throw;
  }

  manager->connection_manager()->inc_socket_count();
  manager->poll()->insert_read(this);
  manager->poll()->insert_error(this);
  return true;
}

bool
Listen::bind_range(uint16_t first, uint16_t last, const ulex::socket_address* bind_address) {
  // The library keeps no IPv6 form: any other family stays zeroed and no
  // bind below succeeds.
  ulex::socket_address address;
  if (bind_address->family() == AF_INET)
    address = *bind_address;

  // The loop variable is wider than a port so that last = 65535 ends it.
  for (uint32_t port = first; port <= last; ++port) {
    address.set_port(static_cast<uint16_t>(port));

    if (!get_fd().bind(address))
      continue;
    if (get_fd().listen(listen_backlog)) {
      m_port = get_fd().local_port();
      return true;
    }

    // Another socket of the address reuse began listening on the port
    // between our bind and listen. A bound socket binds no other port, so
    // the next port needs a fresh one.
    close_fd();
    open_socket();
  }

  return false;
}

void
Listen::open_socket() {
  SocketFd fd;
  if (!fd.open_stream() || !fd.set_nonblock() || !fd.set_reuse_address(true)) {
    if (fd.is_valid())
      fd.close();
    throw resource_error("Could not allocate socket for listening.");
  }
  set_fd(fd);
}

void
Listen::close() {
  // Makes repeated calls harmless, including the one from the destructor.
  if (!get_fd().is_valid())
    return;

  // Done while the descriptor is still open and known to the poll.
  remove_from_poll();
  manager->connection_manager()->dec_socket_count();

  close_fd();
  m_port = 0;
}

void
Listen::close_fd() {
  get_fd().close();
  // Marks the listener closed, which the validity test in close() relies on.
  m_fd = -1;
}

void
Listen::event_read() {
  ulex::socket_address address;
  SocketFd fd;

  // Drains the queue until accept() yields no socket; the non-blocking mode set in open() keeps
  // the last call from waiting.
  while ((fd = get_fd().accept(&address)).is_valid())
    m_slotIncoming(fd, address);
}

void
Listen::event_write() {
  throw internal_error("Listener does not support write().");
}

void
Listen::event_error() {
  throw internal_error("Listener port received an error event.");
}

}  // namespace vandrel
