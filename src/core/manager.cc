/*
 * Builds the library's services, connects them through slots, and drives periodic work from one
 * scheduled task. The constructor links the listening socket to the handshake manager and the
 * handshake manager to the download lookup, so an incoming connection can be matched to a
 * download. Each download passed to initialize_download gets slots back into the shared services
 * and must leave through cleanup_download. The tick then visits the services and the downloads and
 * queues itself again. Teardown follows a fixed order because services still call each other while
 * being destroyed.
 */
#include "core/manager.h"

#include <sigc++/functors/mem_fun.h>

#include "bandwidth/choke_manager.h"
#include "bandwidth/resource_manager.h"
#include "core/globals.h"
#include "download/download_manager.h"
#include "download/download_wrapper.h"
#include "net/listen.h"
#include "protocol/handshake_manager.h"
#include "storage/chunk_list.h"
#include "storage/file_manager.h"
#include "storage/hash_queue.h"
#include "ulex/owner.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/client_list.h"
#include "vandrel/connection_manager.h"
#include "vandrel/dht_manager.h"
#include "vandrel/throttle.h"

namespace vandrel {

Manager* manager = nullptr;

static const ulex::timer tick_interval = ulex::timer::from_seconds(30);

// Deletes the service that owner holds while owner still points at it:
// services reach each other, and themselves (the listening socket's close
// counts down the connection manager's sockets), through manager while
// they are torn down. owner holds nothing afterwards, even when the
// service's destructor throws.
template <typename T>
static void
destroy_service(std::unique_ptr<T>& owner) {
  // unique_ptr::reset() would null the owner before deleting, so the pointer is copied out and the
  // owner is left set during the delete.
  T* service = owner.get();

  try {
    delete service;
  } catch (...) {
    // Without this release the owner would delete the same object a second time when it is itself
    // destroyed.
    static_cast<void>(owner.release());
    throw;
  }

  static_cast<void>(owner.release());
}

Manager::Manager()
    : m_downloadManager(new DownloadManager),
      m_fileManager(new FileManager),
      m_handshakeManager(new HandshakeManager),
      m_hashQueue(new HashQueue),
      m_resourceManager(new ResourceManager),
      m_chunkManager(new ChunkManager),
      m_clientList(new ClientList),
      m_connectionManager(new ConnectionManager),
      m_dhtManager(new DhtManager),
      m_uploadThrottle(Throttle::create_throttle()),
      m_downloadThrottle(Throttle::create_throttle()) {
  // The slot has to be set before the task is queued, since the scheduler calls through it.
  m_taskTick.set_slot(ulex::mem_fn(this, &Manager::receive_tick));
  ulex::priority_queue_insert(&taskScheduler, &m_taskTick, cachedTime.round_seconds());

  // These slots refer to the download manager without keeping it alive, which is why the
  // destructor clears the handshakes before destroying it.
  m_handshakeManager->slot_download_id() = sigc::mem_fun(*m_downloadManager, &DownloadManager::find_main);
  m_handshakeManager->slot_download_obfuscated() =
    sigc::mem_fun(*m_downloadManager, &DownloadManager::find_main_obfuscated);
  m_connectionManager->listen()->slot_incoming() = sigc::mem_fun(*m_handshakeManager, &HandshakeManager::add_incoming);
}

// The services go in this order, not in the reverse of their declaration.
// A throw leaves those not destroyed yet in place, undeleted.
Manager::~Manager() noexcept(false) {
  // The queued item is a member of this object, so it must leave the scheduler before its storage
  // goes away.
  ulex::priority_queue_erase(&taskScheduler, &m_taskTick);

  try {
    // Handshakes are cleared while the download manager that their lookup slots call still exists.
    m_handshakeManager->clear();
    m_downloadManager->clear();

    destroy_service(m_downloadManager);
    destroy_service(m_fileManager);
    destroy_service(m_handshakeManager);
    m_hashQueue->clear();
    destroy_service(m_hashQueue);
    destroy_service(m_resourceManager);
    // The DHT manager's destructor stops its router, and this happens while the connection manager
    // is still reachable.
    destroy_service(m_dhtManager);
    destroy_service(m_connectionManager);
    destroy_service(m_chunkManager);
    destroy_service(m_clientList);

  } catch (...) {
    // Members are destroyed even when a destructor body throws, so the owners must give up their
    // pointers here or the remaining services would be deleted during unwinding.
    ulex::abandon(m_downloadManager, m_fileManager, m_handshakeManager, m_hashQueue, m_resourceManager, m_chunkManager,
                  m_clientList, m_connectionManager, m_dhtManager);
    throw;
  }

  // Downloads were given these throttles' lists, so the throttles go only after the downloads are
  // gone.
  Throttle::destroy_throttle(m_uploadThrottle);
  Throttle::destroy_throttle(m_downloadThrottle);
}

void
Manager::initialize_download(DownloadWrapper* d) {
  DownloadMain* main = d->main();

  // Through these hooks a download starts, stops and counts its own handshakes without knowing the
  // handshake manager.
  main->slot_start_handshake_hook() = sigc::mem_fun(*m_handshakeManager, &HandshakeManager::add_outgoing);
  main->slot_stop_handshakes_hook() = sigc::mem_fun(*m_handshakeManager, &HandshakeManager::erase_download);
  main->slot_count_handshakes_hook() = sigc::mem_fun(*m_handshakeManager, &HandshakeManager::size_info);

  m_downloadManager->insert(d);
  m_resourceManager->insert(main, 1);
  m_chunkManager->insert(main->chunk_list());
  // The same two throttles serve every download registered here.
  main->set_upload_throttle(m_uploadThrottle->throttle_list());
  main->set_download_throttle(m_downloadThrottle->throttle_list());

  // Both choke managers consult the one resource manager, but each direction has its own pair of
  // methods, which must not be mixed.
  ChokeManager* upload = main->upload_choke_manager();
  upload->slot_unchoke() = sigc::mem_fun(*m_resourceManager, &ResourceManager::receive_upload_unchoke);
  upload->slot_can_unchoke() = sigc::mem_fun(*m_resourceManager, &ResourceManager::retrieve_upload_can_unchoke);
  ChokeManager* download = main->download_choke_manager();
  download->slot_unchoke() = sigc::mem_fun(*m_resourceManager, &ResourceManager::receive_download_unchoke);
  download->slot_can_unchoke() = sigc::mem_fun(*m_resourceManager, &ResourceManager::retrieve_download_can_unchoke);
}

void
Manager::cleanup_download(DownloadWrapper* d) {
  d->main()->stop();
  d->close();

  // The erasures still read d->main(), so the download manager, whose erase destroys d, comes
  // last.
  m_resourceManager->erase(d->main());
  m_chunkManager->erase(d->main()->chunk_list());
  m_downloadManager->erase(d);
}

void
Manager::receive_tick() {
  m_ticks++;

  m_resourceManager->receive_tick();
  m_chunkManager->periodic_sync();

  // Start one position further back on each tick so that no download is
  // always served first.
  uint32_t n = m_downloadManager->size();

  // An empty list must skip this block, because the rotation takes ticks modulo n.
  if (n != 0) {
    // With n = 3, ticks 1, 2 and 3 give starts 1, 0 and 2; tick 1 therefore serves positions 1, 2,
    // 0.
    uint32_t first = tick_rotation_start(n, m_ticks);

    for (uint32_t i = 0; i != n; ++i)
      (*m_downloadManager)[(first + i) % n]->receive_tick(m_ticks);
  }

  // The next run counts from the current cachedTime, not from when this one was due, so a late
  // tick delays the following ones. At 100.7 seconds it is queued for 130.
  ulex::priority_queue_insert(&taskScheduler, &m_taskTick, (cachedTime + tick_interval).round_seconds());
}

}  // namespace vandrel
