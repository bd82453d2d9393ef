#include "vandrel/dht_manager.h"

#include "core/manager.h"
#include "dht/dht_router.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/throttle.h"

namespace vandrel {

DhtManager::DhtManager() = default;

DhtManager::~DhtManager() {
  stop();
}

void
DhtManager::initialize(const Object& cache) {
  // Since stop() does not drop the router, a second initialize() throws even after the DHT was
  // stopped.
  if (m_router != nullptr)
    throw internal_error("DhtManager::initialize called with DHT already active.");

  // The bind address is read once here, through the global manager, which must already be set.
  m_router.reset(new DhtRouter(cache, manager->connection_manager()->bind_address()));
}

void
DhtManager::start(uint16_t port) {
  if (m_router == nullptr)
    throw internal_error("DhtManager::start called without initializing first.");

  m_port = port;
  m_router->start(port);
  m_port = m_router->server()->get_fd().local_port();
}

void
DhtManager::stop() {
  if (m_router != nullptr)
    m_router->stop();
}

bool
DhtManager::is_active() const {
  return m_router != nullptr && m_router->is_active();
}

void
DhtManager::add_node(const sockaddr* sa, int port) {
  // Without a router the node is silently dropped, not kept for a later initialize().
  if (m_router != nullptr)
    m_router->contact(sa, port);
}

void
DhtManager::add_node(const std::string& host, int port) {
  if (m_router != nullptr)
    m_router->add_contact(host, port);
}

Object*
DhtManager::store_cache(Object* container) const {
  if (m_router == nullptr)
    throw internal_error("DhtManager::store_cache called but DHT not initialized.");

  return m_router->store_cache(container);
}

DhtManager::statistics_type
DhtManager::get_statistics() const {
  check_initialized();
  return m_router->get_statistics();
}

void
DhtManager::reset_statistics() {
  check_initialized();
  m_router->reset_statistics();
}

void
DhtManager::set_upload_throttle(Throttle* t) {
  check_initialized();

  // The throttle can be set only between initialize() and start(), or again after the router has
  // become inactive.
  if (m_router->is_active())
    throw internal_error("DhtManager::set_upload_throttle() called while DHT server active.");

  m_router->server()->set_upload_throttle(t->throttle_list());
}

void
DhtManager::set_download_throttle(Throttle* t) {
  check_initialized();

  if (m_router->is_active())
    throw internal_error("DhtManager::set_download_throttle() called while DHT server active.");

  m_router->server()->set_download_throttle(t->throttle_list());
}

void
DhtManager::check_initialized() const {
  if (m_router == nullptr)
    throw internal_error("DhtManager: DHT not initialized.");
}

}  // namespace vandrel
