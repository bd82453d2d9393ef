#ifndef VANDREL_DOWNLOAD_H
#define VANDREL_DOWNLOAD_H

#include <cstdint>
#include <sigc++/connection.h>
#include <sigc++/slot.h>
#include <string>
#include <sys/socket.h>

#include "vandrel/export.h"
#include "vandrel/hash_string.h"

namespace vandrel {

class ConnectionList;
class DownloadWrapper;
class FileList;
class Object;
class PeerList;
class Rate;
class Throttle;
class TrackerList;
class TransferList;

// The client's handle on one download, from download_add(). A small value,
// copied freely and compared by identity; valid while the download exists.
// Lifecycle misuse throws internal_error, values out of range input_error.
class VANDREL_EXPORT Download {
public:
  enum ConnectionType { CONNECTION_LEECH = 0, CONNECTION_SEED = 1, CONNECTION_INITIAL_SEED = 2 };

  static constexpr int open_preallocate = 1 << 0;
  static constexpr int start_keep_counters = 1 << 2;
  static constexpr int start_defer_announce = 1 << 3;
  static constexpr int stop_no_announce = 1 << 0;
  static constexpr int range_recheck = 1 << 0;
  static constexpr int range_clear = 1 << 1;

  typedef sigc::slot<void> slot_void;
  typedef sigc::slot<void, const std::string&> slot_string;
  typedef sigc::slot<void, uint32_t> slot_chunk;
  typedef sigc::slot<void, const std::string&, const char*, unsigned int> slot_dump;

  explicit Download(DownloadWrapper* d = nullptr) : m_ptr(d) {}

  // Opens the files without creating anything; every chunk is to be
  // checked. Throws storage_error when the files cannot be opened.
  void open(int flags = 0);
  // Stops an active download first (with the stopped announce), then
  // writes back and unmaps every chunk and closes the files.
  void close(int flags = 0);
  // Creates missing files and starts the download. Throws internal_error
  // when it is not hash-checked or closed; storage_error from the files.
  // A download without metadata needs neither: it starts fetching it.
  void start(int flags = 0);
  void stop(int flags = 0);

  // Starts the initial check; true when every chunk was already handled.
  // signal_hash_done follows when it ends. Throws internal_error while a
  // check runs, on a closed or active download, or when already checked.
  bool hash_check(bool try_quick);
  // Stops a running check; a later hash_check continues where it stopped.
  void hash_stop();

  // False for a download from download_add_magnet() until its metadata
  // has arrived and passed the checks of a torrent file.
  bool has_metadata() const;
  bool is_open() const;
  bool is_active() const;
  bool is_hash_checking() const;
  bool is_hash_checked() const;
  bool is_private() const;
  bool is_pex_enabled() const;
  bool is_pex_active() const;
  bool accepting_new_peers() const;

  const HashString& info_hash() const;
  const HashString& info_hash_obfuscated() const;
  const HashString& local_id() const;
  // Throws internal_error for a handle to no download.
  const std::string& name() const;

  Object* bencode();
  const Object* bencode() const;
  FileList* file_list() const;
  TrackerList* tracker_list() const;
  PeerList* peer_list();
  const PeerList* peer_list() const;
  const TransferList* transfer_list() const;
  ConnectionList* connection_list();
  const ConnectionList* connection_list() const;

  // The metainfo's "creation date", 0 when it has none.
  uint32_t creation_date() const;

  const Rate* up_rate() const;
  const Rate* down_rate() const;
  const Rate* skip_rate() const;
  Rate* mutable_up_rate();
  Rate* mutable_down_rate();
  Rate* mutable_skip_rate();

  // Completed bytes plus the finished blocks of chunks in transfer.
  uint64_t bytes_done() const;
  // Chunk indices the initial check has handled.
  uint32_t chunks_hashed() const;
  // Chunks the initial checks of this download read and hashed; those
  // skipped (complete in resume data, say) or missing on disk are not
  // counted.
  uint32_t chunks_checked() const;
  // Peers seen with each chunk; null when none are counted.
  const uint8_t* chunks_seen() const;
  uint32_t peers_complete() const;
  uint32_t peers_accounted() const;
  uint32_t peers_currently_unchoked() const;
  uint32_t peers_currently_interested() const;
  uint32_t size_pex() const;
  uint32_t max_size_pex() const;
  uint32_t uploads_max() const;
  ConnectionType connection_type() const;

  // Throws input_error for an unknown type, and for initial seeding on an
  // active download.
  void set_connection_type(ConnectionType type);
  // 0 means unlimited. Throws input_error above 65536.
  void set_uploads_max(uint32_t count);
  // The download's connections take their quota from the throttle's list
  // in place of the global throttle's (connections to addresses that the
  // connection manager's address-throttle hook assigns excepted). Throw
  // internal_error "Download::set_upload_throttle() called on active
  // download." (or set_download_throttle) while active.
  void set_upload_throttle(Throttle* throttle);
  void set_download_throttle(Throttle* throttle);
  // Peer exchange stays off for a private download.
  void set_pex_enabled(bool enabled);
  // The count of completed chunks shown while closed. Throws input_error
  // on an open download.
  void set_chunks_done(uint32_t chunks);
  // Declares every chunk completed or none, or the completion bits from
  // [first, last), which must be the bitfield's byte size; no chunk is left
  // to check. Throws input_error while checked or checking, or for a wrong
  // length.
  void set_bitfield(bool all_set);
  void set_bitfield(const uint8_t* first, const uint8_t* last);
  // Clears the completion of [first, last) and, with range_recheck, queues
  // it for the next check. Throws input_error while checked or checking,
  // and for a range outside the chunks.
  void update_range(int flags, uint32_t first, uint32_t last);

  // Starts a connection attempt to address with port; nothing for a private
  // download. Throws input_error for an address that is not IPv4.
  void add_peer(const sockaddr* address, int port);

  // Applies changed file priorities.
  void update_priorities();
  // Writes back the chunks waiting for it.
  void sync_chunks();

  sigc::connection signal_download_done(const slot_void& s);
  sigc::connection signal_hash_done(const slot_void& s);
  sigc::connection signal_chunk_passed(const slot_chunk& s);
  sigc::connection signal_chunk_failed(const slot_chunk& s);
  sigc::connection signal_tracker_succeded(const slot_void& s);
  // The message may be a tracker's own "failure reason", remote text that
  // deserves no trust.
  sigc::connection signal_tracker_failed(const slot_string& s);
  sigc::connection signal_storage_error(const slot_string& s);
  sigc::connection signal_network_log(const slot_string& s);
  // Once, for a download from download_add_magnet(), when an info
  // dictionary whose SHA-1 is the info hash has arrived, from the main loop
  // (not from inside a connection), so the slot may open, check, start or
  // remove the download. An empty message: the download now has its files
  // and metainfo ({"info", "announce-list"} of the link's trackers) and is
  // stopped and closed, as download_add() leaves one; the client goes on
  // as with a torrent file. Otherwise the message is the reason the
  // dictionary is no valid torrent (the errors of download_add()), and the
  // download stays stopped without metadata.
  sigc::connection signal_metadata_done(const slot_string& s);
  // Each HTTP tracker answer before it is read: the request URL, the body
  // and its length. The URL, for a private tracker with its passkey, is a
  // secret: keep it out of logs that others can read.
  sigc::connection signal_tracker_dump(const slot_dump& s);

  DownloadWrapper* ptr() const { return m_ptr; }

  bool operator==(const Download& d) const { return m_ptr == d.m_ptr; }
  bool operator!=(const Download& d) const { return m_ptr != d.m_ptr; }

private:
  DownloadWrapper* m_ptr;
};

}  // namespace vandrel

#endif
