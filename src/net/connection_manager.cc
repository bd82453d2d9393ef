#include "vandrel/connection_manager.h"

#include "net/listen.h"

namespace vandrel {

ConnectionManager::ConnectionManager() : m_listen(new Listen) {}

ConnectionManager::~ConnectionManager() {
  delete m_listen;
}

} // namespace vandrel
