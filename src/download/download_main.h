#ifndef VANDREL_DOWNLOAD_DOWNLOAD_MAIN_H
#define VANDREL_DOWNLOAD_DOWNLOAD_MAIN_H

#include <cstdint>
#include <deque>
#include <memory>
#include <sigc++/slot.h>
#include <string>
#include <utility>
#include <vector>

#include "download/download_info.h"
#include "net/socket_address_compact.h"
#include "storage/chunk_handle.h"
#include "storage/file_stamps.h"
#include "transfer/delegator.h"
#include "ulex/priority_queue.h"
#include "ulex/socket_address.h"
#include "vandrel/file_list.h"
#include "vandrel/peer_list.h"

namespace vandrel {

class ChokeManager;
class ChunkList;
class ChunkSelector;
class ChunkStatistics;
class ConnectionList;
class InitialSeeding;
class MetadataExchange;
class PeerConnectionBase;
class PeerInfo;
class ThrottleList;
class TrackerManager;

// The running core of one download: it owns the parts that move its data
// and makes the download-level decisions (open, close, start, stop, the
// endgame, new connections, finished chunks).
class DownloadMain {
public:
  // Chunks that passed their hash, newest first, with strictly decreasing
  // times from front to back.
  typedef std::deque<std::pair<ulex::timer, uint32_t>> have_queue_type;

  // Starts a connection attempt to the address; given is set for a peer
  // asked for by name, which no filter on recent attempts holds back. The
  // source says where the address came from, when it is known.
  typedef sigc::slot<void, const ulex::socket_address&, DownloadMain*, bool, PeerInfo::source_type>
    slot_start_handshake;
  typedef sigc::slot<void, DownloadMain*> slot_stop_handshakes;
  typedef sigc::slot<uint32_t, DownloadMain*> slot_count_handshakes;
  typedef sigc::slot<void, ChunkHandle> slot_hash_check;
  typedef sigc::slot<void, const std::string&> slot_string;

  DownloadMain();
  // Throws internal_error while the tracker request task is queued.
  ~DownloadMain() noexcept(false);
  DownloadMain(const DownloadMain&) = delete;
  DownloadMain& operator=(const DownloadMain&) = delete;

  DownloadInfo* info() { return m_info.get(); }
  const DownloadInfo* info() const { return m_info.get(); }
  TrackerManager* tracker_manager() { return m_trackerManager.get(); }
  ChokeManager* upload_choke_manager() { return m_uploadChokeManager.get(); }
  ChokeManager* download_choke_manager() { return m_downloadChokeManager.get(); }
  ChunkList* chunk_list() { return m_chunkList.get(); }
  ChunkSelector* chunk_selector() { return m_chunkSelector.get(); }
  ChunkStatistics* chunk_statistics() { return m_chunkStatistics.get(); }
  Delegator* delegator() { return &m_delegator; }
  have_queue_type* have_queue() { return &m_haveQueue; }
  InitialSeeding* initial_seeding() { return m_initialSeeding.get(); }
  ConnectionList* connection_list() { return m_connectionList.get(); }
  FileList* file_list() { return &m_fileList; }
  const FileList* file_list() const { return &m_fileList; }
  PeerList* peer_list() { return &m_peerList; }
  MetadataExchange* metadata_exchange() { return m_metadataExchange.get(); }

  // The files as they were when the data was verified complete and written
  // back; empty before, and after close().
  FileStamps* file_stamps() { return &m_fileStamps; }

  // Where this download's connections take their bandwidth quota: the
  // global throttles' lists unless the client gave the download its own.
  ThrottleList* upload_throttle() { return m_uploadThrottle; }
  ThrottleList* download_throttle() { return m_downloadThrottle; }
  void set_upload_throttle(ThrottleList* list) { m_uploadThrottle = list; }
  void set_download_throttle(ThrottleList* list) { m_downloadThrottle = list; }

  // The (upload, download) lists for a connection to address: those of the
  // connection manager's address-throttle hook when it is set and not
  // blocked and names a throttle, otherwise this download's.
  typedef std::pair<ThrottleList*, ThrottleList*> throttle_lists;
  throttle_lists throttles(const sockaddr* address);

  // Opens the file list with bit 0 of flags (no_create) and sizes the chunk
  // list. Throws internal_error when open already; storage_error from the
  // file list.
  void open(int flags);
  // Frees everything mapped and closes the files; keeps the chunk count,
  // and drops a storage error still waiting. Throws internal_error when
  // active.
  void close();
  // Throws internal_error when closed (unless the download has no
  // metadata yet) or active. Dials the addresses kept for the start first.
  void start();
  void stop();

  // The address is dialled at the next start, whenever it was last tried.
  void redial_at_start(const ulex::socket_address& address) { m_redial.push_back(address); }

  // Switches to the endgame when few chunks are left to start.
  void update_endgame();

  // Opens connections to available peers while there is room.
  void receive_connect_peers();
  // Every few seconds while active: connections give up the requests their
  // peers dropped, available peers are dialled while there is room, a
  // download that wants data and has had no connection for a while asks
  // its trackers again and dials the peers it knew, waiting longer each
  // time it finds itself alone, and a file changed on disk since the data
  // was verified is a storage error.
  void receive_transfer_check();
  // Connections with nothing to do ask for blocks again.
  void wake_requests();
  void receive_tracker_request();
  void receive_tracker_success();

  // All blocks of a chunk arrived: it goes to hashing. Throws storage_error
  // naming the file and the cause when it cannot be mapped.
  void receive_chunk_done(uint32_t index);

  // A storage failure met where the download cannot be closed at once, as
  // inside a connection's event: the first one while open is handed to the
  // storage-error callback from the scheduler, which stops and closes the
  // download and tells the client.
  void defer_storage_error(const std::string& message);

  // The peer sent data of a chunk that failed its hash: one more strike;
  // above 3 its connection is dropped.
  void receive_corrupt_chunk(PeerInfo* peerInfo);

  // Download::ConnectionType: the kind of connection made for new peers.
  // Setting it installs the matching connection factory.
  int connection_type() const { return m_connectionType; }
  void set_connection_type(int type);

  // Creates the InitialSeeding; false, with nothing done, unless every
  // chunk is completed.
  bool start_initial_seeding();
  // Initial seeding handed out every chunk, and connection saw it last:
  // only that connection is kept, the download becomes a plain seed and
  // the InitialSeeding is deleted; then throws close_connection to end the
  // connection too. Throws internal_error "DownloadMain::initial_seeding_done
  // called when not initial seeding." without an InitialSeeding, and
  // "DownloadMain::initial_seeding_done could not find current
  // connection." when other connections exist but not this one.
  void initial_seeding_done(PeerConnectionBase* connection);

  // Every fourth tick while active and exchanging peers: turns ut_pex on
  // or off on the connections as the download needs more peers or has
  // enough, asks those with ut_pex on for a message, and prepares the two
  // messages from the listening addresses of the connected peers (at most
  // max_size_pex_list() of them). Throws internal_error
  // "DownloadMain::do_peer_exchange called on inactive download.".
  void do_peer_exchange();
  // Peer exchange was switched off: connections with ut_pex on send the
  // toggle that turns it off.
  void stop_peer_exchange();
  // The ut_pex message a connection sends: the complete list, or what
  // changed in the last exchange; null or empty when there is nothing to
  // send. Shared with every connection that is sending it.
  std::shared_ptr<const std::string> pex_message(bool full) const { return full ? m_pexFull : m_pexDelta; }
  // The addresses last advertised, sorted.
  const std::vector<SocketAddressCompact>& pex_list() const { return m_pexList; }

  // Starts a connection attempt to the address at once, even when it was
  // tried recently.
  void add_peer(const ulex::socket_address& address);

  slot_start_handshake& slot_start_handshake_hook() { return m_slotStartHandshake; }
  slot_stop_handshakes& slot_stop_handshakes_hook() { return m_slotStopHandshakes; }
  slot_count_handshakes& slot_count_handshakes_hook() { return m_slotCountHandshakes; }
  slot_hash_check& slot_hash_check_add() { return m_slotHashCheckAdd; }
  slot_string& slot_storage_error() { return m_slotStorageError; }

private:
  // The owned parts; the destructor deletes them in an order of its own,
  // before the members held by value.
  std::unique_ptr<DownloadInfo> m_info;
  std::unique_ptr<TrackerManager> m_trackerManager;
  std::unique_ptr<ChokeManager> m_uploadChokeManager;
  std::unique_ptr<ChokeManager> m_downloadChokeManager;
  std::unique_ptr<ChunkList> m_chunkList;
  std::unique_ptr<ChunkSelector> m_chunkSelector;
  std::unique_ptr<ChunkStatistics> m_chunkStatistics;
  Delegator m_delegator;
  have_queue_type m_haveQueue;
  std::unique_ptr<InitialSeeding> m_initialSeeding;  // null unless initial seeding
  std::unique_ptr<ConnectionList> m_connectionList;
  std::unique_ptr<MetadataExchange> m_metadataExchange;
  FileList m_fileList;
  PeerList m_peerList;

  uint32_t m_lastConnectedSize = 0;
  std::vector<SocketAddressCompact> m_pexList;
  std::vector<ulex::socket_address> m_redial;
  std::shared_ptr<const std::string> m_pexDelta;
  std::shared_ptr<const std::string> m_pexFull;
  int m_connectionType = 0;
  ThrottleList* m_uploadThrottle = nullptr;
  ThrottleList* m_downloadThrottle = nullptr;

  slot_start_handshake m_slotStartHandshake;
  slot_stop_handshakes m_slotStopHandshakes;
  slot_count_handshakes m_slotCountHandshakes;
  slot_hash_check m_slotHashCheckAdd;
  slot_string m_slotStorageError;

  FileStamps m_fileStamps;
  std::string m_storageError;  // waiting for m_taskStorageError

  ulex::priority_item m_taskTrackerRequest;
  ulex::priority_item m_taskTransferCheck;
  ulex::priority_item m_taskStorageError;
  ulex::timer m_timeAloneUntil;  // when a download without connections acts next
  uint32_t m_aloneDelay = 0;     // seconds until it acts again after that

  // No connection: asks the trackers again and dials the peers known.
  void receive_alone();
  enum pex_mode { pex_none, pex_on, pex_off };
  // Whether ut_pex is turned on or off on the connections this time.
  pex_mode update_pex_active();
  // A connection whose peer has ut_pex on: turned on or off as the mode
  // says (on, while there is a place), or asked for the next message.
  void prepare_pex(PeerConnectionBase* connection, pex_mode* mode);
  // Takes current, sorted, as the new pex list (at most max_size_pex_list()
  // entries, keeping the old ones first) and prepares the messages.
  void update_pex_list(std::vector<SocketAddressCompact> current);
  void arm_transfer_check();
  void emit_storage_error();

  // Our own listening endpoint: the listen port on loopback or on our bind
  // or local address.
  bool is_own_endpoint(const ulex::socket_address& address) const;
};

}  // namespace vandrel

#endif
