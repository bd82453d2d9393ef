#include "net/socket_stream.h"

#include <cerrno>
#include <sys/socket.h>

#include "vandrel/exceptions.h"

namespace vandrel {

// The outcome of one recv() or send() that returned result.
static unsigned int
stream_result(ssize_t result) {
  if (result > 0)
    return static_cast<unsigned int>(result);

  if (result == 0)
    throw close_connection();

  switch (errno) {
  case EAGAIN:
  case EINTR:
    return 0;
  case ECONNRESET:
  case ECONNABORTED:
    throw close_connection();
  case EDEADLK:
    throw blocked_connection();
  default:
    throw connection_error(errno);
  }
}

unsigned int
SocketStream::read_stream_throws(void* buffer, unsigned int length) {
  if (length == 0)
    throw internal_error("Tried to read to buffer length 0.");

  return stream_result(::recv(m_fd, buffer, length, 0));
}

unsigned int
SocketStream::write_stream_throws(const void* buffer, unsigned int length, bool more) {
  if (length == 0)
    throw internal_error("Tried to write to buffer length 0.");

  // A peer that went away must end the connection, not the process.
  return stream_result(::send(m_fd, buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

}  // namespace vandrel
