#ifndef VANDREL_CORE_MANAGER_H
#define VANDREL_CORE_MANAGER_H

#include <cstdint>
#include <list>
#include <string>

#include "ulex/priority_queue.h"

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

typedef std::list<std::string> EncodingList;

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

  DownloadManager* download_manager() { return m_downloadManager; }
  FileManager* file_manager() { return m_fileManager; }
  HandshakeManager* handshake_manager() { return m_handshakeManager; }
  HashQueue* hash_queue() { return m_hashQueue; }
  ResourceManager* resource_manager() { return m_resourceManager; }
  ChunkManager* chunk_manager() { return m_chunkManager; }
  ClientList* client_list() { return m_clientList; }
  ConnectionManager* connection_manager() { return m_connectionManager; }
  DhtManager* dht_manager() { return m_dhtManager; }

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
  DownloadManager* m_downloadManager;
  FileManager* m_fileManager;
  HandshakeManager* m_handshakeManager;
  HashQueue* m_hashQueue;
  ResourceManager* m_resourceManager;
  ChunkManager* m_chunkManager;
  ClientList* m_clientList;
  ConnectionManager* m_connectionManager;
  DhtManager* m_dhtManager;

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

} // namespace vandrel

#endif
