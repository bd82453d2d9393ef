#ifndef VANDREL_CORE_MANAGER_H
#define VANDREL_CORE_MANAGER_H

#include <cstdint>
#include <memory>

#include "ulex/priority_queue.h"
#include "vandrel/library.h"

namespace vandrel {

class ChunkManager;
class ClientList;
class ConnectionManager;
class DhtManager;
class DownloadManager;
class DownloadWrapper;
class FileManager;
class HandshakeManager;
class HashQueue;
class Poll;
class ResourceManager;
class Throttle;

// Owns every library-wide service, wires each new download to them and
// runs the 30-second tick over them.
class Manager {
public:
  // Creates the services and schedules the first tick at cachedTime rounded
  // down to a whole second, so that it runs in the first perform().
  Manager();
  ~Manager() noexcept(false);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  DownloadManager* download_manager() { return m_downloadManager.get(); }
  FileManager* file_manager() { return m_fileManager.get(); }
  HandshakeManager* handshake_manager() { return m_handshakeManager.get(); }
  HashQueue* hash_queue() { return m_hashQueue.get(); }
  ResourceManager* resource_manager() { return m_resourceManager.get(); }
  ChunkManager* chunk_manager() { return m_chunkManager.get(); }
  ClientList* client_list() { return m_clientList.get(); }
  ConnectionManager* connection_manager() { return m_connectionManager.get(); }
  DhtManager* dht_manager() { return m_dhtManager.get(); }

  Poll* poll() { return m_poll; }
  void set_poll(Poll* poll) { m_poll = poll; }

  EncodingList* encoding_list() { return &m_encodingList; }

  Throttle* upload_throttle() { return m_uploadThrottle; }
  Throttle* download_throttle() { return m_downloadThrottle; }

  uint32_t ticks() const { return m_ticks; }

  // Registers a download created by download_add; the registry owns it.
  void initialize_download(DownloadWrapper* d);
  // Unregisters and destroys a download.
  void cleanup_download(DownloadWrapper* d);

  void receive_tick();

private:
  // Destroyed by the destructor, in an order of its own (see there).
  std::unique_ptr<DownloadManager> m_downloadManager;
  std::unique_ptr<FileManager> m_fileManager;
  std::unique_ptr<HandshakeManager> m_handshakeManager;
  std::unique_ptr<HashQueue> m_hashQueue;
  std::unique_ptr<ResourceManager> m_resourceManager;
  std::unique_ptr<ChunkManager> m_chunkManager;
  std::unique_ptr<ClientList> m_clientList;
  std::unique_ptr<ConnectionManager> m_connectionManager;
  std::unique_ptr<DhtManager> m_dhtManager;

  Poll* m_poll = nullptr;  // the client's; not owned
  EncodingList m_encodingList;

  Throttle* m_uploadThrottle;
  Throttle* m_downloadThrottle;

  uint32_t m_ticks = 0;
  ulex::priority_item m_taskTick;
};

// The single instance; null while the library is not initialized.
extern Manager* manager;

// The manager for the public function named; throws internal_error when the
// library is not initialized.
Manager* initialized_manager(const char* function);

// Where a tick's rotation over n downloads starts on the given tick.
inline uint32_t
tick_rotation_start(uint32_t n, uint32_t ticks) {
  return n - (ticks % n) - 1;
}

}  // namespace vandrel

#endif
