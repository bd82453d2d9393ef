#ifndef VANDREL_DOWNLOAD_DOWNLOAD_WRAPPER_H
#define VANDREL_DOWNLOAD_DOWNLOAD_WRAPPER_H

#include <cstdint>
#include <memory>
#include <sigc++/signal.h>
#include <string>

#include "download/download_main.h"
#include "ulex/priority_queue.h"

namespace vandrel {

class Chunk;
class HashQueue;
class HashTorrent;
class Object;

// The owner of one download: its runtime core, the metainfo, the piece
// hashes and the initial hash check. It receives the results of hashing,
// tracker requests and storage failures and reports them to the client.
class DownloadWrapper {
public:
  typedef sigc::signal<void> signal_void;
  typedef sigc::signal<void, const std::string&> signal_string;
  typedef sigc::signal<void, uint32_t> signal_chunk;

  DownloadWrapper();
  ~DownloadWrapper() noexcept(false);
  DownloadWrapper(const DownloadWrapper&) = delete;
  DownloadWrapper& operator=(const DownloadWrapper&) = delete;

  // Sets the info hash and peer id (20 bytes each) and wires the download
  // to its file list and hash checker.
  void initialize(const std::string& hash, const std::string& id);

  // Stops hashing, writes back and unmaps every chunk and closes the files.
  void close();

  // Neither announcing nor waiting for a tracker reply.
  bool is_stopped() const;

  DownloadMain* main() { return &m_main; }
  const DownloadMain* main() const { return &m_main; }
  DownloadInfo* info() { return m_main.info(); }
  const DownloadInfo* info() const { return m_main.info(); }

  // The metainfo, owned once download_add succeeded; null before.
  Object* bencode() { return m_bencode.get(); }
  void set_bencode(std::unique_ptr<Object> object);

  // Null before initialize().
  HashTorrent* hash_checker() { return m_hashChecker.get(); }
  HashQueue* hash_queue() { return m_hashQueue; }
  void set_hash_queue(HashQueue* queue) { m_hashQueue = queue; }

  // The 20-byte piece hashes, chunk i at 20 * i.
  const std::string& complete_hash() const { return m_hash; }
  void set_complete_hash(const std::string& hash) { m_hash = hash; }
  const char* chunk_hash(uint32_t index) const { return m_hash.c_str() + 20 * index; }

  int connection_type() const { return m_main.connection_type(); }
  void set_connection_type(int type) { m_main.set_connection_type(type); }

  void receive_initial_hash();
  // The digest of one chunk, or null when it was taken off the hash queue
  // unhashed; the handle goes back to the chunk list. A fault in the
  // chunk's mapping while its blocks are read is a storage error.
  void receive_hash_done(ChunkHandle handle, const char* hash);
  // The chunk's mapping faulted while it was hashed: the handle goes back,
  // and the download stops with the storage error; hash done follows when
  // it happened in the initial check.
  void receive_hash_fault(ChunkHandle handle, const std::string& message);
  void check_chunk_hash(ChunkHandle handle);

  void receive_tick(uint32_t ticks);
  // Gives each connection its keep-alive tick and erases those that report
  // their peer silent too long.
  void keepalive_connections();
  void receive_update_priorities();
  void finished_download();

  // The verified info dictionary of a download without metadata, from the
  // main loop: the download stops (without a stopped announce), keeps its
  // peers' addresses for the next start, and is filled from {"info",
  // "announce-list"} as download_add() fills one; then signal_metadata_done
  // says "" or, when the dictionary is no valid torrent, why.
  void receive_metadata(std::string bytes);

  void receive_tracker_success(AddressList* list);
  void receive_tracker_failed(const std::string& message);
  // Stops and closes the download and tells the client.
  void receive_storage_error(const std::string& message);

  signal_void& signal_hash_done() { return m_signalHashDone; }
  signal_void& signal_download_done() { return m_signalDownloadDone; }
  signal_void& signal_tracker_success() { return m_signalTrackerSuccess; }
  signal_string& signal_tracker_failed() { return m_signalTrackerFailed; }
  signal_chunk& signal_chunk_passed() { return m_signalChunkPassed; }
  signal_chunk& signal_chunk_failed() { return m_signalChunkFailed; }
  signal_string& signal_metadata_done() { return m_signalMetadataDone; }

private:
  // Syncs the finished data, stamps the files and tells the client.
  void receive_download_done();
  void receive_chunk_failed(uint32_t index, Chunk* chunk);
  void receive_chunk_passed(uint32_t index, Chunk* chunk);
  void push_have(uint32_t index);
  // Stops for the metadata: the connected peers are dialled at the start.
  void stop_for_metadata();
  // {"info": the dictionary, "announce-list": the trackers, one list per
  // group, without the DHT's}; throws bencode_error for bytes that are no
  // bencoded dictionary.
  std::unique_ptr<Object> build_metainfo(const std::string& info_bytes);
  void emit_metadata_done(const std::string& message);

  // Destroyed in the reverse order: the hash checker before the metainfo,
  // both before the download.
  DownloadMain m_main;
  std::unique_ptr<Object> m_bencode;
  std::unique_ptr<HashTorrent> m_hashChecker;
  HashQueue* m_hashQueue = nullptr;  // the manager's
  std::string m_hash;
  ulex::priority_item m_taskDownloadDone;

  signal_void m_signalHashDone;
  signal_void m_signalDownloadDone;
  signal_void m_signalTrackerSuccess;
  signal_string m_signalTrackerFailed;
  signal_chunk m_signalChunkPassed;
  signal_chunk m_signalChunkFailed;
  signal_string m_signalMetadataDone;
};

}  // namespace vandrel

#endif
