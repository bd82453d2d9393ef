#ifndef VANDREL_CONNECTION_MANAGER_H
#define VANDREL_CONNECTION_MANAGER_H

#include <cstdint>

namespace vandrel {

class Listen;

// The library-wide connection settings and the listening socket, reached
// through vandrel::connection_manager().
class ConnectionManager {
public:
  ConnectionManager();
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Sockets the library holds open, and the limit new connections respect.
  uint32_t size() const { return m_size; }
  uint32_t max_size() const { return m_maxSize; }
  void set_max_size(uint32_t n) { m_maxSize = n; }
  bool can_connect() const { return m_size < m_maxSize; }

  void inc_socket_count() { m_size++; }
  void dec_socket_count() { m_size--; }

  // The listening socket; for the library's own wiring.
  Listen* listen() { return m_listen; }

private:
  uint32_t m_size = 0;
  uint32_t m_maxSize = 0;
  Listen* m_listen;
};

} // namespace vandrel

#endif
