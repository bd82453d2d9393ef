/*
 * Runs one download: it owns the file list, chunk bookkeeping, choke managers and connections, and
 * joins them with slots in its constructor. Between start() and stop() a task that re-arms itself
 * checks for lost requests, changed files and a lack of peers. Peers come in through the available
 * list, trackers and peer exchange, and are dialled by way of the handshake slot. Finished chunks
 * go from the transfer list to the hash check slot. The calls must keep the order open(), start(),
 * stop(), close(), except that a download without metadata starts unopened.
 */
#include "download/download_main.h"

#include <algorithm>
#include <iterator>
#include <netinet/in.h>

#include <sigc++/functors/mem_fun.h>

#include "bandwidth/choke_manager.h"
#include "bandwidth/throttle_list.h"
#include "core/globals.h"
#include "core/manager.h"
#include "net/address_list.h"
#include "net/available_list.h"
#include "net/socket_address_key.h"
#include "protocol/extensions.h"
#include "protocol/initial_seeding.h"
#include "protocol/metadata_exchange.h"
#include "protocol/peer_connection_base.h"
#include "protocol/peer_connection_factory.h"
#include "storage/chunk_list.h"
#include "tracker/tracker_manager.h"
#include "transfer/chunk_selector.h"
#include "transfer/chunk_statistics.h"
#include "ulex/owner.h"
#include "vandrel/connection_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/download.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"
#include "vandrel/peer_info.h"
#include "vandrel/peer_list.h"
#include "vandrel/throttle.h"

namespace vandrel {

namespace {

// Seconds between the checks of the transfers.
constexpr int32_t transfer_check_interval = 5;
// Seconds a download waits without connections before it asks again, at
// first and at most.
constexpr uint32_t alone_delay_min = 15;
constexpr uint32_t alone_delay_max = 300;

}  // namespace

DownloadMain::DownloadMain()
    : m_info(new DownloadInfo),
      m_trackerManager(new TrackerManager),
      m_uploadChokeManager(new ChokeManager),
      m_downloadChokeManager(new ChokeManager(ChokeManager::flag_unchoke_on_queue)),
      m_chunkList(new ChunkList),
      m_chunkSelector(new ChunkSelector),
      m_chunkStatistics(new ChunkStatistics),
      m_connectionList(new ConnectionList(this)),
      m_metadataExchange(new MetadataExchange(this)) {
  m_chunkList->slot_create_chunk() = sigc::mem_fun(m_fileList, &FileList::create_chunk_index);
  m_chunkList->slot_free_diskspace() = sigc::mem_fun(m_fileList, &FileList::free_diskspace);

  TransferList* transfers = m_delegator.transfer_list();
  // The selector learns from the transfer list which chunks are taken: a queued transfer marks its
  // index as in use, and a canceled one gives it back to be chosen again.
  transfers->slot_canceled() = sigc::mem_fun(*m_chunkSelector, &ChunkSelector::not_using_index);
  transfers->slot_queued() = sigc::mem_fun(*m_chunkSelector, &ChunkSelector::using_index);
  transfers->slot_completed() = sigc::mem_fun(*this, &DownloadMain::receive_chunk_done);
  transfers->slot_corrupt() = sigc::mem_fun(*this, &DownloadMain::receive_corrupt_chunk);

  m_delegator.slot_chunk_find() = sigc::mem_fun(*m_chunkSelector, &ChunkSelector::find);
  m_delegator.slot_chunk_size() = sigc::mem_fun(m_fileList, &FileList::chunk_index_size);

  // The tasks hold a pointer to this object, so it must stay in place, and none of them may be
  // left in the scheduler when it dies.
  m_taskTrackerRequest.set_slot(ulex::mem_fn(this, &DownloadMain::receive_tracker_request));
  m_taskTransferCheck.set_slot(ulex::mem_fn(this, &DownloadMain::receive_transfer_check));
  m_taskStorageError.set_slot(ulex::mem_fn(this, &DownloadMain::emit_storage_error));

  m_uploadChokeManager->slot_connection() = sigc::mem_fun(&PeerConnectionBase::receive_upload_choke);
  m_uploadChokeManager->slot_choke_weight() = &calculate_upload_choke;
  m_uploadChokeManager->slot_unchoke_weight() = &calculate_upload_unchoke;
  m_uploadChokeManager->slot_idle() = &upload_idle;
  m_uploadChokeManager->set_choke_weight(weights_upload_choke);
  m_uploadChokeManager->set_unchoke_weight(weights_upload_unchoke);

  m_downloadChokeManager->slot_connection() = sigc::mem_fun(&PeerConnectionBase::receive_download_choke);
  m_downloadChokeManager->slot_choke_weight() = &calculate_download_choke;
  m_downloadChokeManager->slot_unchoke_weight() = &calculate_download_unchoke;
  m_downloadChokeManager->set_choke_weight(weights_download_choke);
  m_downloadChokeManager->set_unchoke_weight(weights_download_unchoke);
}

// The owned parts go in this order, before the members held by value. A
// throw leaves those not deleted yet in place, undeleted.
DownloadMain::~DownloadMain() noexcept(false) {
  try {
    // stop() takes this task out of the scheduler, so finding it here means the download was
    // destroyed while running. The other two tasks are simply removed.
    if (m_taskTrackerRequest.is_queued())
      throw internal_error("DownloadMain::~DownloadMain(): m_taskTrackerRequest is queued.");

    ulex::priority_queue_erase(&taskScheduler, &m_taskTransferCheck);
    ulex::priority_queue_erase(&taskScheduler, &m_taskStorageError);

    // Its records are released before the peer list deletes them.
    m_initialSeeding.reset();
    m_connectionList->clear();

    // The test comes after clear(), when no connection is left that could still count as one with
    // peer exchange.
    if (m_info->size_pex() != 0)
      throw internal_error("DownloadMain::~DownloadMain(): m_info->size_pex() != 0.");

    m_connectionList.reset();
    m_metadataExchange.reset();
    m_chunkStatistics.reset();
    m_chunkSelector.reset();
    m_chunkList.reset();
    m_downloadChokeManager.reset();
    m_uploadChokeManager.reset();
    m_trackerManager.reset();
    m_info.reset();

  } catch (...) {
    // Members are destroyed even when a destructor throws, so the owners have to let go of what
    // remains before the exception goes on.
    ulex::abandon(m_info, m_trackerManager, m_uploadChokeManager, m_downloadChokeManager, m_chunkList, m_chunkSelector,
                  m_chunkStatistics, m_connectionList, m_metadataExchange);
    throw;
  }
}

void
DownloadMain::open(int flags) {
  if (m_info->is_open())
    throw internal_error("Tried to open a download that is already open");

  // Only the open_no_create bit is passed on. The chunk list and statistics are sized from the
  // file list, so its layout must be set by now. The open flag comes last: if anything here
  // throws, the download does not count as open.
  m_fileList.open(flags & FileList::open_no_create);
  m_chunkList->resize(m_fileList.size_chunks());
  m_chunkStatistics->initialize(m_fileList.size_chunks());

  m_info->set_open(true);
}

void
DownloadMain::close() {
  if (m_info->is_active())
    throw internal_error("Tried to close an active download");

  // Done even for a download that is already closed, so a storage error still waiting cannot be
  // reported after close().
  ulex::priority_queue_erase(&taskScheduler, &m_taskStorageError);
  m_storageError.clear();

  if (!m_info->is_open())
    return;

  m_info->set_open(false);
  m_fileStamps.clear();
  m_delegator.transfer_list()->clear();

  // The bitfield's size is the chunk count, which must survive a close:
  // only its storage goes.
  Bitfield* bitfield = m_fileList.mutable_bitfield();
  uint32_t chunks = bitfield->size_bits();
  // The empty storage makes the next Download::hash_check() allocate a new bitfield, while the
  // size put back lets set_bitfield() compare lengths.
  bitfield->clear();
  bitfield->set_size_bits(chunks);

  m_fileList.close();
  m_chunkStatistics->clear();
  m_chunkList->clear();
  m_chunkSelector->cleanup();
}

// A download without metadata may start while closed, as it has no files yet and first has to
// fetch its info dictionary from peers.
void
DownloadMain::start() {
  if (!m_info->is_open() && m_info->has_metadata())
    throw internal_error("Tried to start a closed download");

  if (m_info->is_active())
    throw internal_error("Tried to start an active download");

  // Set before the rest, since receive_connect_peers() at the end returns at once on an inactive
  // download.
  m_info->set_active(true);
  m_lastConnectedSize = 0;
  // Endgame is reset first because update_endgame() only ever turns it on; a download that is
  // nearly done gets it back right away.
  m_delegator.set_aggressive(false);
  update_endgame();
  m_timeAloneUntil = cachedTime + ulex::timer::from_seconds(alone_delay_min);
  m_aloneDelay = alone_delay_min;
  arm_transfer_check();

  std::vector<ulex::socket_address> redial;
  // Swapping empties m_redial before the first dial, so each address is used for one start only
  // and the loop runs over a list that nothing else changes.
  redial.swap(m_redial);
  for (const ulex::socket_address& address : redial)
    add_peer(address);

  receive_connect_peers();
}

void
DownloadMain::stop() {
  if (!m_info->is_active())
    return;

  // Cleared first, so that receive_connect_peers() opens nothing new while handshakes and
  // connections are taken down. A waiting storage error stays queued; close() removes it.
  m_info->set_active(false);

  if (m_slotStopHandshakes)
    m_slotStopHandshakes(this);

  m_connectionList->erase_remaining(m_connectionList->begin(), 1);
  m_initialSeeding.reset();

  ulex::priority_queue_erase(&taskScheduler, &m_taskTrackerRequest);
  ulex::priority_queue_erase(&taskScheduler, &m_taskTransferCheck);
}

// Endgame begins when transfers under way and completed chunks come within 5 of the total. Of 100
// chunks, 90 completed and 5 in transfer are enough, 90 and 4 are not. The sum is 64 bits wide so
// that it cannot wrap.
void
DownloadMain::update_endgame() {
  uint64_t near_done = uint64_t(m_delegator.transfer_list()->size()) + m_fileList.completed_chunks() + 5;

  if (!m_delegator.is_aggressive() && near_done >= m_fileList.size_chunks())
    m_delegator.set_aggressive(true);
}

void
DownloadMain::receive_connect_peers() {
  if (!m_info->is_active())
    return;

  AvailableList* available = m_peerList.available_list();
  AddressList* buffer = available->buffer();

  // Newly received addresses wait in the buffer and join the pool here. The buffer is cleared so
  // that the next call does not insert them again.
  if (!buffer->empty()) {
    buffer->sort();
    m_peerList.insert_available(buffer);
    buffer->clear();
  }

  const ConnectionManager* connections = manager->connection_manager();
  auto handshakes = [this]() { return m_slotCountHandshakes ? m_slotCountHandshakes(this) : 0u; };

  // The minimum is compared with finished connections alone, but the maximum also counts
  // handshakes under way: with 30 connections, 70 handshakes and a maximum of 100, dialling stops.
  // Every turn removes an address from the pool, even one then skipped, so the loop ends.
  while (!available->empty() && connections->can_connect() && m_connectionList->size() < m_connectionList->min_size() &&
         m_connectionList->size() + handshakes() < m_connectionList->max_size()) {
    PeerInfo::source_type source;
    ulex::socket_address address = available->pop_random(&source);

    if (!is_own_endpoint(address) && m_connectionList->find(address.c_sockaddr()) == m_connectionList->end() &&
        m_slotStartHandshake)
      m_slotStartHandshake(address, this, false, source);
  }
}

void
DownloadMain::do_peer_exchange() {
  if (!m_info->is_active())
    throw internal_error("DownloadMain::do_peer_exchange called on inactive download.");

  // The mode is chosen once for the round and passed by pointer, so that prepare_pex() can stop
  // turning on more connections when the limit is reached partway.
  pex_mode mode = update_pex_active();
  std::vector<SocketAddressCompact> current;

  for (Peer* peer : *m_connectionList) {
    PeerInfo* info = peer->peer_info();
    // Only peers with a known listen port can be dialled by others, and the compact form holds
    // IPv4 addresses alone.
    if (info->listen_port() != 0 && info->socket_address()->sa_family == AF_INET)
      current.emplace_back(info->address()->address(), info->listen_port());

    prepare_pex(info->connection(), &mode);
  }

  // update_pex_list() compares lists with std::set_difference, which needs both sorted by this
  // same order.
  std::sort(current.begin(), current.end(), SocketAddressCompact_less());
  update_pex_list(std::move(current));
}

namespace {

// Turns our ut_pex on or off on the connection and has it tell the peer.
void
switch_pex(PeerConnectionBase* connection, bool on) {
  const int toggle = on ? PeerConnectionBase::pex_enable : PeerConnectionBase::pex_disable;
  const int other = on ? PeerConnectionBase::pex_disable : PeerConnectionBase::pex_enable;
  // Clears the opposite request while setting the new one, so enable and disable are never pending
  // together.
  connection->set_pex_flags((connection->pex_flags() & ~other) | toggle);

  if (on)
    connection->extensions()->set_local_enabled(ProtocolExtension::UT_PEX);
  else
    connection->extensions()->unset_local_enabled(ProtocolExtension::UT_PEX);

  connection->write_insert_poll_safe();
}

}  // namespace

// Short of connections and of addresses, the download asks for peers; with
// enough connections it stops asking.
DownloadMain::pex_mode
DownloadMain::update_pex_active() {
  const uint32_t connected = m_connectionList->size();

  // The two thresholds lie apart to avoid switching back and forth. With a minimum of 40, asking
  // stops at 40 connections and resumes below 20, and then only if the pool of addresses is under
  // a quarter full.
  if (!m_info->is_pex_active()) {
    if (connected >= m_connectionList->min_size() / 2 ||
        m_peerList.available_list_size() >= m_peerList.available_list()->max_size() / 4)
      return pex_none;
    m_info->set_pex_active(true);
    return m_info->size_pex() < m_info->max_size_pex() ? pex_on : pex_none;
  }

  if (connected < m_connectionList->min_size())
    return pex_none;
  m_info->set_pex_active(false);
  return pex_off;
}

// A connection just turned on, or already on, is marked to send a message. One that is off stays
// untouched unless the mode is pex_on, and one turned off by pex_off sends no more peer lists.
// After each switch the limit is looked at again.
void
DownloadMain::prepare_pex(PeerConnectionBase* connection, pex_mode* mode) {
  if (!connection->is_peer_pex_enabled())
    return;

  const bool enabled = connection->extensions()->is_local_enabled(ProtocolExtension::UT_PEX);

  if (*mode == pex_on && !enabled) {
    switch_pex(connection, true);
    if (m_info->size_pex() >= m_info->max_size_pex())
      *mode = pex_none;
  } else if (!enabled) {
    return;
  } else if (*mode == pex_off) {
    switch_pex(connection, false);
    return;
  }

  connection->set_pex_flags(connection->pex_flags() | PeerConnectionBase::pex_send);
  connection->write_insert_poll_safe();
}

void
DownloadMain::stop_peer_exchange() {
  m_info->set_pex_active(false);

  for (Peer* peer : *m_connectionList) {
    PeerConnectionBase* connection = peer->peer_info()->connection();
    if (connection->is_peer_pex_enabled() && connection->extensions()->is_local_enabled(ProtocolExtension::UT_PEX))
      switch_pex(connection, false);
  }
}

// Both lists must be sorted. What is in current but not in m_pexList was added, and the reverse
// was removed; the kept list never grows beyond 200.
void
DownloadMain::update_pex_list(std::vector<SocketAddressCompact> current) {
  const SocketAddressCompact_less less;
  std::vector<SocketAddressCompact> added, removed;
  std::set_difference(current.begin(), current.end(), m_pexList.begin(), m_pexList.end(), std::back_inserter(added),
                      less);
  std::set_difference(m_pexList.begin(), m_pexList.end(), current.begin(), current.end(), std::back_inserter(removed),
                      less);

  if (current.size() <= DownloadInfo::max_size_pex_list()) {
    m_pexList.swap(current);
  } else {
    // Cuts the surplus from the new addresses only. With 190 known, 10 gone and 40 new, current
    // has 220: added shrinks by 20 to 20, and 180 kept plus 20 make 200. As the kept ones never
    // exceed 200, the surplus fits within added. Those cut count as new again next time.
    const size_t excess = current.size() - DownloadInfo::max_size_pex_list();
    if (excess > added.size())
      throw internal_error(
        "DownloadMain::do_peer_exchange() added.size() < current.size() - m_info->max_size_pex_list().");
    added.resize(added.size() - excess);

    std::vector<SocketAddressCompact> kept;
    std::set_difference(m_pexList.begin(), m_pexList.end(), removed.begin(), removed.end(), std::back_inserter(kept),
                        less);
    kept.insert(kept.end(), added.begin(), added.end());
    // Two sorted runs joined end to end are not sorted, and the next comparison needs order.
    std::sort(kept.begin(), kept.end(), less);
    m_pexList.swap(kept);
  }

  // Without changes there is no delta message, and m_pexFull still matches the list. Messages are
  // shared and never altered, so a connection still sending an old one keeps it alive through its
  // own pointer.
  m_pexDelta.reset();
  if (added.empty() && removed.empty())
    return;

  m_pexDelta = std::make_shared<const std::string>(ProtocolExtension::generate_ut_pex_message(added, removed));
  m_pexFull = std::make_shared<const std::string>(ProtocolExtension::generate_ut_pex_message(m_pexList, {}));
}

void
DownloadMain::arm_transfer_check() {
  // Removing the task first allows arming it when it is already queued, so there is one check
  // pending and not two.
  ulex::priority_queue_erase(&taskScheduler, &m_taskTransferCheck);
  ulex::priority_queue_insert(&taskScheduler, &m_taskTransferCheck,
                              cachedTime + ulex::timer::from_seconds(transfer_check_interval));
}

void
DownloadMain::receive_transfer_check() {
  // The |= makes sure every connection is checked, even after one has lost requests; then all are
  // woken, as any of them may take over the chunks.
  bool lost = false;
  for (Peer* peer : *m_connectionList)
    lost |= peer->m_ptr()->check_requests();
  if (lost)
    wake_requests();

  receive_connect_peers();
  m_metadataExchange->check_timeouts();

  // Without metadata the download wants it, though its empty bitfield
  // says it has every chunk.
  if (m_connectionList->size() != 0 || (m_info->has_metadata() && m_fileList.bitfield()->is_all_set())) {
    m_timeAloneUntil = cachedTime + ulex::timer::from_seconds(alone_delay_min);
    m_aloneDelay = alone_delay_min;
  } else if (cachedTime >= m_timeAloneUntil) {
    receive_alone();
  }

  // Looks over all chunks for files whose stamps no longer match. The error is only queued here,
  // because reporting it closes the download.
  std::string changed = m_fileStamps.changed(0, m_fileList.size_chunks());

  if (!changed.empty())
    defer_storage_error(changed);

  arm_transfer_check();
}

void
DownloadMain::wake_requests() {
  for (Peer* peer : *m_connectionList)
    peer->m_ptr()->receive_requests_wanted();
}

// A peer that closed an idle connection, or a seed that restarted, is
// known but not in the pool any more, and the recent attempt would keep it
// out for minutes: it is dialled by name.
void
DownloadMain::receive_alone() {
  if (!m_trackerManager->request_current())
    m_trackerManager->manual_request(false);

  const uint32_t room = m_connectionList->min_size();
  uint32_t dialled = 0;

  for (PeerList::iterator itr = m_peerList.begin(); itr != m_peerList.end() && dialled < room; ++itr) {
    PeerInfo* info = itr->second;
    ulex::socket_address address = *info->address();
    address.set_port(info->listen_port());

    if (info->is_connected() || info->listen_port() == 0 || info->failed_counter() > 3 || is_own_endpoint(address) ||
        !m_slotStartHandshake)
      continue;

    m_slotStartHandshake(address, this, true, PeerInfo::source_unknown);
    dialled++;
  }

  // Each fruitless round doubles the wait up to the limit: after the first 15 seconds the pauses
  // are 15, 30, 60, 120, 240 and then 300. A connection seen by receive_transfer_check() sets it
  // back to 15.
  const uint32_t delay = std::max(m_aloneDelay, alone_delay_min);
  m_timeAloneUntil = cachedTime + ulex::timer::from_seconds(delay);
  m_aloneDelay = std::min(delay * 2, alone_delay_max);
}

// Trackers hand an announcing peer its own address back. Dialling it would
// only be refused as ourselves, and would mark the host as recently tried,
// keeping other peers on the same host (every peer of a loopback swarm) out
// for ten minutes.
bool
DownloadMain::is_own_endpoint(const ulex::socket_address& address) const {
  const ConnectionManager* connections = manager->connection_manager();

  // A port of 0 means we do not listen, so no address can be ours; a different port on our host is
  // another program's.
  if (connections->listen_port() == 0 || address.port() != connections->listen_port())
    return false;

  uint32_t host = address.address();
  auto is_host = [host](const sockaddr* sa) {
    // The address in a sockaddr is in network byte order, while host is in the machine's own,
    // hence the ntohl.
    return sa->sa_family == AF_INET && ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) == host;
  };

  // Bound to no address in particular, we listen on every loopback
  // address; bound to one, only that one is ours.
  const sockaddr* bind = connections->bind_address();
  const bool bound_to_any =
    bind->sa_family != AF_INET || reinterpret_cast<const sockaddr_in*>(bind)->sin_addr.s_addr == htonl(INADDR_ANY);

  // The top byte of the loopback network is 127: 0x7f000001 shifted right by 24 gives 127.
  return (bound_to_any && (host >> 24) == 127) || is_host(bind) || is_host(connections->local_address());
}

void
DownloadMain::receive_tracker_request() {
  uint32_t connected = m_connectionList->size();

  if (connected >= m_connectionList->min_size())
    return;

  // Goes on to the next tracker if peer exchange is enabled or the last request brought fewer than
  // 10 new connections. From 12 before to 25 now, the same tracker is asked again first, and the
  // next one only if that fails.
  if (m_info->is_pex_enabled() || connected < m_lastConnectedSize + 10)
    m_trackerManager->request_next();
  else if (!m_trackerManager->request_current())
    m_trackerManager->request_next();

  m_lastConnectedSize = connected;
}

void
DownloadMain::receive_tracker_success() {
  if (!m_info->is_active())
    return;

  // Each success puts the follow-up 30 seconds off anew, which gives the peers just received time
  // to connect before more are asked for.
  ulex::priority_queue_erase(&taskScheduler, &m_taskTrackerRequest);
  ulex::priority_queue_insert(&taskScheduler, &m_taskTrackerRequest,
                              (cachedTime + ulex::timer::from_seconds(30)).round_seconds());
}

void
DownloadMain::receive_chunk_done(uint32_t index) {
  ChunkHandle handle = m_chunkList->get(index, false);

  if (!handle.is_valid())
    throw storage_error("DownloadState::chunk_done(...) called with an index we couldn't retrieve from storage: " +
                        m_fileList.chunk_error(handle.error_number()));

  m_slotHashCheckAdd(handle);
}

// Queued for the present time, so that it runs from the scheduler and not inside the caller, which
// may be walking over connections the callback closes. The first message stands; later ones are
// dropped while it waits.
void
DownloadMain::defer_storage_error(const std::string& message) {
  if (!m_info->is_open() || m_taskStorageError.is_queued())
    return;

  m_storageError = message;
  ulex::priority_queue_insert(&taskScheduler, &m_taskStorageError, cachedTime);
}

// The callback closes the download, which clears the waiting message.
void
DownloadMain::emit_storage_error() {
  std::string message;
  message.swap(m_storageError);
  m_slotStorageError(message);
}

void
DownloadMain::receive_corrupt_chunk(PeerInfo* peerInfo) {
  // A peer may fail max_failed_counter times; the next corrupt chunk ends its connection.
  peerInfo->inc_failed_counter();

  if (peerInfo->failed_counter() > PeerInfo::max_failed_counter)
    m_connectionList->erase(peerInfo, 4);
}

// Affects connections made from now on; existing ones keep their kind. Any value other than leech
// or seed gives initial seeding, so Download::set_connection_type() rejects unknown types
// beforehand.
void
DownloadMain::set_connection_type(int type) {
  m_connectionType = type;

  if (type == Download::CONNECTION_LEECH)
    m_connectionList->slot_new_connection(sigc::ptr_fun(&createPeerConnectionDefault));
  else if (type == Download::CONNECTION_SEED)
    m_connectionList->slot_new_connection(sigc::ptr_fun(&createPeerConnectionSeed));
  else
    m_connectionList->slot_new_connection(sigc::ptr_fun(&createPeerConnectionInitialSeed));
}

bool
DownloadMain::start_initial_seeding() {
  if (!m_fileList.bitfield()->is_all_set())
    return false;

  m_initialSeeding.reset(new InitialSeeding(this));
  return true;
}

void
DownloadMain::initial_seeding_done(PeerConnectionBase* connection) {
  if (m_initialSeeding == nullptr)
    throw internal_error("DownloadMain::initial_seeding_done called when not initial seeding.");

  if (m_connectionList->size() >= 2) {
    ConnectionList::iterator itr = std::find(m_connectionList->begin(), m_connectionList->end(), connection);

    if (itr == m_connectionList->end())
      throw internal_error("DownloadMain::initial_seeding_done could not find current connection.");

    // The connection calling this is still running and cannot be deleted here, so it is swapped to
    // the front and only those behind it are erased.
    std::iter_swap(itr, m_connectionList->begin());
    m_connectionList->erase_remaining(m_connectionList->begin() + 1, 1);
  }

  set_connection_type(Download::CONNECTION_SEED);
  m_initialSeeding.reset();
  // Closes the calling connection too, through its own error handling, as it is still of the
  // initial seeding kind. Nothing after a throw runs, so the new type and the reset must come
  // before it, and the caller must let the exception pass.
  throw close_connection();
}

void
DownloadMain::add_peer(const ulex::socket_address& address) {
  if (m_slotStartHandshake)
    m_slotStartHandshake(address, this, true, PeerInfo::source_given);
}

// Starts from the download's own lists and lets the client's hook replace each direction by
// itself: a null in the pair keeps the default for that direction.
DownloadMain::throttle_lists
DownloadMain::throttles(const sockaddr* address) {
  throttle_lists lists(m_uploadThrottle, m_downloadThrottle);
  ConnectionManager::slot_throttle_type& hook = manager->connection_manager()->slot_address_throttle();

  if (hook.empty() || hook.blocked())
    return lists;

  ConnectionManager::ThrottlePair pair = hook(address);
  if (pair.first != nullptr)
    lists.first = pair.first->throttle_list();
  if (pair.second != nullptr)
    lists.second = pair.second->throttle_list();
  return lists;
}

}  // namespace vandrel
