#ifndef VANDREL_NET_SOCKET_FD_H
#define VANDREL_NET_SOCKET_FD_H

#include <unistd.h>

namespace vandrel {

// A socket descriptor by value; -1 means none. It never closes by itself.
class SocketFd {
public:
  SocketFd() = default;
  explicit SocketFd(int fd) : m_fd(fd) {}

  bool is_valid() const { return m_fd >= 0; }
  int get_fd() const { return m_fd; }

  void close() {
    ::close(m_fd);
    m_fd = -1;
  }

private:
  int m_fd = -1;
};

} // namespace vandrel

#endif
