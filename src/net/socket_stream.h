#ifndef VANDREL_NET_SOCKET_STREAM_H
#define VANDREL_NET_SOCKET_STREAM_H

#include "net/socket_base.h"

namespace vandrel {

// A connected TCP socket whose send and recv results become the library's
// exceptions; handshakes and peer connections derive from it and learn
// through those exceptions that the peer went away.
class SocketStream : public SocketBase {
public:
  // One recv() into buffer; the bytes read, 0 when nothing is there yet
  // (EAGAIN, EINTR). Throws close_connection when the peer closed or reset
  // the connection, blocked_connection on EDEADLK and connection_error with
  // the error number on any other failure. Throws internal_error "Tried to
  // read to buffer length 0." when length is 0.
  unsigned int read_stream_throws(void* buffer, unsigned int length);

  // One send() from buffer, with the results mapped as for reading. Throws
  // internal_error "Tried to write to buffer length 0." when length is 0.
  // With more set, the kernel may hold the bytes back to send them in one
  // segment with those of the next write (MSG_MORE).
  unsigned int write_stream_throws(const void* buffer, unsigned int length, bool more = false);
};

}  // namespace vandrel

#endif
