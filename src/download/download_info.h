/*
 * Keeps the flags, identity, rates and counters of a download in one object that DownloadMain owns
 * and the other parts read and write. The setters only store: set_active(true) starts nothing, and
 * it is DownloadMain's open(), close(), start() and stop() that keep the open and active flags
 * true to the facts. The slots let this class ask for byte counts it does not hold, and the
 * signals carry messages from the parts to whoever connected.
 */
#ifndef VANDREL_DOWNLOAD_DOWNLOAD_INFO_H
#define VANDREL_DOWNLOAD_DOWNLOAD_INFO_H

#include <cstdint>
#include <sigc++/signal.h>
#include <string>

#include "vandrel/hash_string.h"
#include "vandrel/rate.h"

namespace vandrel {

// The descriptive state of one download, shared by all its parts.
class DownloadInfo {
public:
  // Announce events sent to trackers.
  enum { NONE = 0, COMPLETED = 1, STARTED = 2, STOPPED = 3 };

  // Takes no argument and returns a byte count; Download::start() calls the completed one to fix
  // its baseline.
  typedef sigc::slot<uint64_t> slot_bytes;
  typedef sigc::signal<void, const std::string&> signal_string;
  typedef sigc::signal<void, const std::string&, const char*, unsigned int> signal_dump;

  DownloadInfo() = default;
  DownloadInfo(const DownloadInfo&) = delete;
  DownloadInfo& operator=(const DownloadInfo&) = delete;

  const std::string& name() const { return m_name; }
  void set_name(const std::string& name) { m_name = name; }

  const HashString& hash() const { return m_hash; }
  void set_hash(const HashString& h) { m_hash = h; }
  const HashString& hash_obfuscated() const { return m_hashObfuscated; }
  void set_hash_obfuscated(const HashString& h) { m_hashObfuscated = h; }
  const HashString& local_id() const { return m_localId; }
  void set_local_id(const HashString& id) { m_localId = id; }

  // Open and active are separate: a download without metadata can be active without being open,
  // while one with metadata must be open first.
  bool is_open() const { return m_isOpen; }
  void set_open(bool v) { m_isOpen = v; }
  bool is_active() const { return m_isActive; }
  void set_active(bool v) { m_isActive = v; }
  bool is_compact() const { return m_isCompact; }
  void set_compact(bool v) { m_isCompact = v; }
  bool is_accepting_new_peers() const { return m_acceptingNewPeers; }
  void set_accepting_new_peers(bool v) { m_acceptingNewPeers = v; }
  bool is_private() const { return m_isPrivate; }
  void set_private(bool v) { m_isPrivate = v; }
  bool is_pex_enabled() const { return m_pexEnabled; }
  void set_pex_enabled(bool v) { m_pexEnabled = v; }
  bool is_pex_active() const { return m_pexActive; }
  void set_pex_active(bool v) { m_pexActive = v; }
  // False for a download known by its info hash alone until its info
  // dictionary has arrived and been taken as a torrent file's.
  bool has_metadata() const { return m_hasMetadata; }
  void set_has_metadata(bool v) { m_hasMetadata = v; }

  // These point into this object and last as long as it does; as the class cannot be copied, there
  // is one set of rates for each download.
  Rate* up_rate() { return &m_upRate; }
  Rate* down_rate() { return &m_downRate; }
  Rate* skip_rate() { return &m_skipRate; }
  const Rate* up_rate() const { return &m_upRate; }
  const Rate* down_rate() const { return &m_downRate; }
  const Rate* skip_rate() const { return &m_skipRate; }

  // Set by Download::start() to the totals of that moment. With a baseline of 500 and a total of
  // 800, 300 bytes belong to the present run.
  uint64_t uploaded_baseline() const { return m_uploadedBaseline; }
  void set_uploaded_baseline(uint64_t b) { m_uploadedBaseline = b; }
  uint64_t completed_baseline() const { return m_completedBaseline; }
  void set_completed_baseline(uint64_t b) { m_completedBaseline = b; }

  uint32_t size_pex() const { return m_sizePex; }
  // Every increment needs its decrement: the count is unsigned, so one too many would wrap to
  // 4294967295, and the destructor of DownloadMain throws if it is not 0 once the connections are
  // cleared.
  void inc_size_pex() { m_sizePex++; }
  void dec_size_pex() { m_sizePex--; }
  uint32_t max_size_pex() const { return m_maxSizePex; }
  void set_max_size_pex(uint32_t n) { m_maxSizePex = n; }
  // Most addresses that DownloadMain::update_pex_list() keeps in its list of known peers.
  static constexpr uint32_t max_size_pex_list() { return 200; }

  // Returned by reference so that the owner can assign the function that does the counting.
  slot_bytes& slot_completed() { return m_slotCompleted; }
  slot_bytes& slot_left() { return m_slotLeft; }

  signal_string& signal_network_log() { return m_signalNetworkLog; }
  signal_string& signal_storage_error() { return m_signalStorageError; }
  signal_dump& signal_tracker_dump() { return m_signalTrackerDump; }

private:
  std::string m_name;
  HashString m_hash;
  HashString m_hashObfuscated;
  HashString m_localId;

  bool m_isOpen = false;
  bool m_isActive = false;
  bool m_isCompact = true;
  bool m_acceptingNewPeers = true;
  bool m_isPrivate = false;
  // On until a private torrent or the client turns it off. This is the permission; m_pexActive
  // below says whether the download wants more peers at present, and changes with the number of
  // connections.
  bool m_pexEnabled = true;
  bool m_pexActive = true;
  bool m_hasMetadata = true;

  // A short window, so that the rates the client shows fall to 0 within
  // seconds of a transfer stopping rather than a minute later.
  static constexpr int32_t rate_span = 10;
  Rate m_upRate{rate_span};
  Rate m_downRate{rate_span};
  Rate m_skipRate{rate_span};

  uint64_t m_uploadedBaseline = 0;
  uint64_t m_completedBaseline = 0;
  uint32_t m_sizePex = 0;
  // Once this many connections have our peer exchange on, DownloadMain turns it on for no further
  // ones.
  uint32_t m_maxSizePex = 8;

  slot_bytes m_slotCompleted;
  slot_bytes m_slotLeft;

  signal_string m_signalNetworkLog;
  signal_string m_signalStorageError;
  signal_dump m_signalTrackerDump;
};

}  // namespace vandrel

#endif
