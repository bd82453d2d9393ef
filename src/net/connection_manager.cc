#include "vandrel/connection_manager.h"

#include <algorithm>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sigc++/functors/ptr_fun.h>
#include <sys/socket.h>

#include "net/listen.h"
#include "ulex/socket_address.h"
#include "vandrel/exceptions.h"

namespace vandrel {

// The built-in resolver. It answers synchronously, so that no request is
// ever pending and the result is always null.
static ConnectionManager::slot_resolver_result_type*
resolve_host(const char* host, int family, int socket_type, ConnectionManager::slot_resolver_result_type slot) {
  bool callable = !slot.empty() && !slot.blocked();

  // A name from a torrent or a cache may be empty; it is refused here rather
  // than left to name services, some of which take it for the local host.
  if (host == nullptr || *host == '\0') {
    if (callable)
      slot(nullptr, EAI_NONAME);
    return nullptr;
  }

  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = socket_type;

  addrinfo* result = nullptr;
  int err = ::getaddrinfo(host, nullptr, &hints, &result);

  if (err != 0) {
    if (callable)
      slot(nullptr, err);
    return nullptr;
  }

  ulex::socket_address address;
  std::memcpy(address.c_sockaddr(), result->ai_addr,
              std::min<size_t>(result->ai_addrlen, sizeof(ulex::socket_address)));
  ::freeaddrinfo(result);

  if (callable)
    slot(address.c_sockaddr(), 0);
  return nullptr;
}

// Copies sa into address, or throws input_error with message when it is not
// an IPv4 address.
static void
set_inet_address(ulex::socket_address* address, const sockaddr* sa, const char* message) {
  if (sa->sa_family != AF_INET)
    throw input_error(message);

  *address = ulex::socket_address::from_sockaddr(sa);
}

ConnectionManager::ConnectionManager()
    : m_bindAddress(new ulex::socket_address(ulex::socket_address::make_inet(0, 0))),
      m_localAddress(new ulex::socket_address(ulex::socket_address::make_inet(0, 0))),
      m_proxyAddress(new ulex::socket_address(ulex::socket_address::make_inet(0, 0))),
      m_listen(new Listen),
      m_slotResolver(sigc::ptr_fun(&resolve_host)) {}

ConnectionManager::~ConnectionManager() noexcept(false) {
  delete m_bindAddress;
  delete m_localAddress;
  delete m_proxyAddress;
  delete m_listen;
}

const sockaddr*
ConnectionManager::bind_address() const {
  return m_bindAddress->c_sockaddr();
}

void
ConnectionManager::set_bind_address(const sockaddr* sa) {
  set_inet_address(m_bindAddress, sa, "Tried to set a bind address that is not an af_inet address.");
}

const sockaddr*
ConnectionManager::local_address() const {
  return m_localAddress->c_sockaddr();
}

void
ConnectionManager::set_local_address(const sockaddr* sa) {
  set_inet_address(m_localAddress, sa, "Tried to set a local address that is not an af_inet address.");
}

const sockaddr*
ConnectionManager::proxy_address() const {
  return m_proxyAddress->c_sockaddr();
}

void
ConnectionManager::set_proxy_address(const sockaddr* sa) {
  set_inet_address(m_proxyAddress, sa, "Tried to set a proxy address that is not an af_inet address.");
}

bool
ConnectionManager::listen_open(uint16_t first, uint16_t last) {
  return take_listen_port(m_listen->open(first, last, m_bindAddress));
}

bool
ConnectionManager::listen_open_any() {
  return take_listen_port(m_listen->open_any(m_bindAddress));
}

bool
ConnectionManager::take_listen_port(bool opened) {
  if (opened)
    m_listenPort = static_cast<uint16_t>(m_listen->port());
  return opened;
}

void
ConnectionManager::listen_close() {
  m_listen->close();
}

uint32_t
ConnectionManager::filter(const sockaddr* sa) {
  if (m_slotFilter.empty())
    return 1;
  if (m_slotFilter.blocked())
    return 0;
  return m_slotFilter(sa);
}

}  // namespace vandrel
