/*
 * Carries each handshake from a socket to its outcome. Sockets come in through add_incoming or are
 * opened by create_outgoing; either way the socket is counted, a Handshake is built on it and the
 * pointer joins the list. The handshake later reports success, failure or a timeout, and is then
 * taken off the list and deactivated before its descriptor is handed to a connection or closed. A
 * failure may lead to one more attempt, made by create_outgoing with changed options. The list is
 * in no particular order, and a handshake must be on it and active when it reports.
 */
#include "protocol/handshake_manager.h"

#include <algorithm>

#include "core/globals.h"
#include "core/manager.h"
#include "download/download_main.h"
#include "download/download_manager.h"
#include "download/download_wrapper.h"
#include "protocol/handshake.h"
#include "protocol/peer_connection_base.h"
#include "ulex/socket_address.h"
#include "vandrel/client_list.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"

namespace vandrel {

// One object shared by the handshakes, which point to it without owning it.
ProtocolExtension HandshakeManager::m_defaultExtension = ProtocolExtension::make_default();

namespace {

// The test is for more than this number: a record with 3 strikes is still dialled, one with 4 is
// not.
constexpr uint32_t max_failed_counter = 3;

ConnectionManager*
connections() {
  return manager->connection_manager();
}

void
log_handshake(const ulex::socket_address& address, int message, int error, const HashString* hash) {
  connections()->signal_handshake_log().emit(address.c_sockaddr(), message, error, hash);
}

// Null for an incoming handshake that ended before its info hash was read, so the log entry then
// carries no hash.
const HashString*
download_hash(DownloadMain* download) {
  return download != nullptr ? &download->info()->hash() : nullptr;
}

// The proxy that outgoing connections go through, when one is set.
bool
proxy_address(ulex::socket_address* proxy) {
  *proxy = ulex::socket_address::from_sockaddr(connections()->proxy_address());
  // A proxy counts as set only when it is IPv4 with both a port and an address; otherwise peers
  // are dialled directly.
  return proxy->family() == AF_INET && proxy->port() != 0 && proxy->address() != 0;
}

// Opens a socket, set up and bound as the connection manager says, with a
// connect to address under way; invalid when any step fails.
SocketFd
open_outgoing(const ulex::socket_address& address) {
  ulex::socket_address bind_address = ulex::socket_address::from_sockaddr(connections()->bind_address());
  // An unset or all-zero bind address skips the bind and leaves the choice of local address to the
  // system.
  bool bind = bind_address.family() == AF_INET && bind_address.address() != 0;
  SocketFd fd;

  // The order matters: the socket must be non-blocking before connect, or the call could stall the
  // caller, and a local address has to be bound before connecting. The first step that fails stops
  // the rest.
  if (fd.open_stream() && HandshakeManager::setup_socket(fd) && (!bind || fd.bind(bind_address)) && fd.connect(address))
    return fd;

  // The socket has not been counted yet, so closing it is enough. It is invalid here when
  // open_stream itself failed.
  if (fd.is_valid())
    fd.close();
  return SocketFd();
}

// The options of the one retry after a handshake that failed while its
// retry kind was set.
int
retry_options(const HandshakeEncryption* encryption) {
  const int options = encryption->options();

  switch (encryption->retry()) {
  case HandshakeEncryption::retry_plaintext:
    // Clearing encryption_enable_retry, here and in the case below, makes should_retry() false for
    // the second attempt, so a peer that keeps failing is not redialled in a loop.
    return options & ~(ConnectionManager::encryption_try_outgoing | ConnectionManager::encryption_enable_retry);
  case HandshakeEncryption::retry_encrypted:
    return (options | ConnectionManager::encryption_try_outgoing) & ~ConnectionManager::encryption_enable_retry;
  default:
    // Reached for retry_none, which receive_failed has already excluded through should_retry().
    throw internal_error("Invalid retry type.");
  }
}

}  // namespace

// Works only on the handshake, so the caller must already have taken it off the list. Deactivating
// comes first because it takes the descriptor out of the poll while still open; the destructor
// throws if the descriptor has not been closed by then.
void
handshake_manager_delete_handshake(Handshake* handshake) {
  handshake->deactivate_connection();
  handshake->destroy_connection();
  delete handshake;
}

void
HandshakeManager::clear() {
  base_type handshakes;
  // The list is emptied before anything is deleted, so it never holds a pointer to a deleted
  // handshake.
  handshakes.swap(*this);

  for (Handshake* handshake : handshakes)
    handshake_manager_delete_handshake(handshake);
}

bool
HandshakeManager::make_room() {
  // A full scan is needed because erase() does not keep the list in order of age. With no
  // handshakes this yields end(), tested below.
  iterator oldest = std::min_element(
    begin(), end(), [](const Handshake* a, const Handshake* b) { return a->started_time() < b->started_time(); });

  if (oldest != end() && cachedTime - (*oldest)->started_time() >= ulex::timer::from_seconds(stall_seconds)) {
    Handshake* handshake = *oldest;
    erase(handshake);
    log_handshake(*handshake->address(), ConnectionManager::handshake_dropped, ce_network_timeout,
                  download_hash(handshake->download()));
    handshake_manager_delete_handshake(handshake);
    return true;
  }

  DownloadManager* downloads = manager->download_manager();
  // Stops at the first download that gives up a connection, so one call closes no more than one.
  return std::any_of(downloads->begin(), downloads->end(),
                     [](DownloadWrapper* d) { return d->main()->connection_list()->erase_idle(); });
}

void
HandshakeManager::add_incoming(SocketFd fd, const ulex::socket_address& address) {
  // make_room() runs only when the socket limit is reached. The descriptor is not counted until
  // all three tests pass, so the failure path just closes it.
  if ((!connections()->can_connect() && !make_room()) || !connections()->filter(address.c_sockaddr()) ||
      !setup_socket(fd)) {
    fd.close();
    return;
  }

  log_handshake(address, ConnectionManager::handshake_incoming, ce_none, nullptr);
  // Balanced by destroy_connection(), which uncounts the socket if the handshake does not become a
  // connection.
  connections()->inc_socket_count();

  Handshake* handshake = new Handshake(fd, this, connections()->encryption_options());
  handshake->initialize_incoming(address);
  push_back(handshake);
}

void
HandshakeManager::add_outgoing(const ulex::socket_address& address, DownloadMain* download, bool given,
                               PeerInfo::source_type source) {
  // A stopped download erases its handshakes; one that is not running must
  // not gain any.
  if (!download->info()->is_active() || !connections()->can_connect() || !connections()->filter(address.c_sockaddr()))
    return;

  create_outgoing(address, download, connections()->encryption_options(),
                  PeerList::connect_keep_handshakes | (given ? 0 : PeerList::connect_filter_recent), source);
}

void
HandshakeManager::create_outgoing(const ulex::socket_address& address, DownloadMain* download, int options,
                                  int claim_flags, PeerInfo::source_type source) {
  // From here on the record is claimed: each way out must either give it back with disconnected()
  // or pass it to a handshake.
  PeerInfo* info = download->peer_list()->connected(address.c_sockaddr(), claim_flags);

  if (info == nullptr)
    return;

  if (source != PeerInfo::source_unknown)
    info->set_source(source);

  ulex::socket_address proxy;
  bool use_proxy = proxy_address(&proxy);

  // Set afresh each time, since a retry brings the options of the failed handshake and the proxy
  // setting may have changed since.
  if (use_proxy)
    options |= ConnectionManager::encryption_use_proxy;
  else
    options &= ~ConnectionManager::encryption_use_proxy;

  SocketFd fd;

  // Strikes are tested first, so no socket is opened for a peer that has too many. With a proxy
  // the socket connects there, while the handshake below still gets the peer's own address.
  if (info->failed_counter() > max_failed_counter || !(fd = open_outgoing(use_proxy ? proxy : address)).is_valid()) {
    download->peer_list()->disconnected(info, 0);
    return;
  }

  int message = ConnectionManager::handshake_outgoing;

  if (use_proxy)
    message = ConnectionManager::handshake_outgoing_proxy;
  else if (options & (ConnectionManager::encryption_try_outgoing | ConnectionManager::encryption_require))
    message = ConnectionManager::handshake_outgoing_encrypted;

  log_handshake(address, message, ce_none, &download->info()->hash());
  connections()->inc_socket_count();

  Handshake* handshake = new Handshake(fd, this, options);
  handshake->initialize_outgoing(address, download, info);
  push_back(handshake);
}

bool
HandshakeManager::setup_socket(SocketFd fd) {
  const ConnectionManager* c = connections();

  // A setting of 0 leaves the system's default in place and does not count as a failure.
  return fd.set_nonblock() && (c->priority() == 0 || fd.set_priority(static_cast<unsigned char>(c->priority()))) &&
         (c->send_buffer_size() == 0 || fd.set_send_buffer_size(c->send_buffer_size())) &&
         (c->receive_buffer_size() == 0 || fd.set_receive_buffer_size(c->receive_buffer_size()));
}

void
HandshakeManager::erase(Handshake* handshake) {
  iterator itr = std::find(begin(), end(), handshake);

  if (itr == end())
    throw internal_error("HandshakeManager::erase(...) could not find handshake.");

  *itr = back();
  // The last entry fills the gap, which avoids shifting the rest but changes the order: erasing B
  // from A B C D leaves A D C.
  pop_back();
}

bool
HandshakeManager::find(const ulex::socket_address& address) {
  return std::any_of(begin(), end(), [&address](Handshake* h) { return *h->address() == address; });
}

uint32_t
HandshakeManager::size_info(DownloadMain* download) const {
  return uint32_t(std::count_if(begin(), end(), [download](Handshake* h) { return h->download() == download; }));
}

void
HandshakeManager::erase_download(DownloadMain* download) {
  // Partition rather than remove, because the tail must still hold the download's own pointers.
  // They are copied out and cut from the list before the first is deleted.
  iterator split = std::partition(begin(), end(), [download](Handshake* h) { return h->download() != download; });
  base_type handshakes(split, end());
  base_type::erase(split, end());

  for (Handshake* handshake : handshakes)
    handshake_manager_delete_handshake(handshake);
}

void
HandshakeManager::receive_succeeded(Handshake* handshake) {
  if (!handshake->is_active())
    throw internal_error("HandshakeManager::receive_succeeded(...) called on an inactive handshake.");

  erase(handshake);
  handshake->deactivate_connection();

  DownloadMain* download = handshake->download();
  const ulex::socket_address address = *handshake->address();
  // Without metadata neither side's chunks are known.
  const bool seeders = download->info()->has_metadata() && download->file_list()->bitfield()->is_all_set() &&
                       handshake->bitfield()->is_all_set();

  PeerConnectionBase* connection = nullptr;
  // The first check that fails gives the reason. The insert comes last because it creates the
  // connection, which must not happen for a peer refused on other grounds.
  int error = ce_none;

  ConnectionList* list = download->connection_list();

  if (!download->info()->is_active())
    error = ce_download_inactive;
  else if (seeders && download->initial_seeding() == nullptr)
    error = ce_seeder_rejected;
  else if (list->find(handshake->peer_info()->id().data()) != list->end())
    error = ce_duplicate_peer_id;
  else if ((connection = list->insert(handshake->peer_info(), handshake->get_fd(), handshake->bitfield(),
                                      handshake->encryption()->info(), handshake->extensions())) == nullptr)
    error = seeders ? ce_seeder_rejected : ce_not_accepting_connections;

  if (error != ce_none) {
    log_handshake(address, ConnectionManager::handshake_dropped, error, &download->info()->hash());
    // No connection took over, so the handshake still holds the descriptor and the record and must
    // give up both before it is deleted.
    handshake->destroy_connection();
    delete handshake;
    return;
  }

  PeerInfo* info = handshake->peer_info();
  manager->client_list()->retrieve_id(&info->mutable_client_info(), info->id());
  log_handshake(address, ConnectionManager::handshake_success, ce_none, &download->info()->hash());

  connection->set_have_timer(handshake->initialized_time());

  Handshake::Buffer* unread = handshake->read_buffer();

  if (unread->remaining() > PeerConnectionBase::Buffer::reserved())
    throw internal_error("HandshakeManager::receive_succeeded(...) Unread data won't fit PCB's read buffer.");

  // Copied now because the bytes live inside the handshake, deleted just below.
  connection->read_buffer()->write_range(unread->position(), unread->remaining());

  // The connection uses the same descriptor and record, so the handshake must forget them rather
  // than close or release them.
  handshake->release_connection();
  delete handshake;

  // The bytes handed over may be all the connection gets for a while.
  connection->event_read();
}

void
HandshakeManager::receive_failed(Handshake* handshake, int message, int error) {
  if (!handshake->is_active())
    throw internal_error("HandshakeManager::receive_failed(...) called on an inactive handshake.");

  erase(handshake);
  handshake->deactivate_connection();
  // Done before any retry, so that the record and the socket slot are free to be claimed again.
  // The object itself stays alive, as its address and options are still needed.
  handshake->destroy_connection();

  DownloadMain* download = handshake->download();
  const ulex::socket_address& address = *handshake->address();

  log_handshake(address, message, error, download_hash(download));

  // The record was handed out just now, so the retry claims it without the
  // filter on recent handshakes.
  if (handshake->encryption()->should_retry()) {
    int options = retry_options(handshake->encryption());
    int retry = (options & ConnectionManager::encryption_try_outgoing) ? ConnectionManager::handshake_retry_encrypted
                                                                       : ConnectionManager::handshake_retry_plaintext;

    log_handshake(address, retry, ce_none, download_hash(download));
    create_outgoing(address, download, options, PeerList::connect_keep_handshakes, PeerInfo::source_unknown);
    // Deleted only after create_outgoing, because address refers to a member of this handshake.
    delete handshake;
    return;
  }

  delete handshake;
  // Other ports of the host, set aside while this one was tried, are
  // dialled now rather than at the next round.
  if (download != nullptr)
    download->receive_connect_peers();
}

void
HandshakeManager::receive_timeout(Handshake* handshake) {
  // The state is read before the call, as receive_failed deactivates and deletes the handshake.
  receive_failed(handshake, ConnectionManager::handshake_failed,
                 handshake->state() == Handshake::CONNECTING ? ce_network_unreachable : ce_network_timeout);
}

}  // namespace vandrel
