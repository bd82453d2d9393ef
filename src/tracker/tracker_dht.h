#ifndef VANDREL_TRACKER_TRACKER_DHT_H
#define VANDREL_TRACKER_TRACKER_DHT_H

#include <cstdint>
#include <string>
#include <vector>

#include "net/address_list.h"
#include "vandrel/tracker.h"

namespace vandrel {

class DownloadInfo;

// The DHT as one more tracker of a download ("dht://"): a request starts a
// DHT announce of the download's info hash, which reports its progress,
// the peers it collects and its end back here; the result goes to the list
// like any tracker's. The DHT has no notion of leaving: a stopped event
// sends nothing. An announce that close() or a new request cancels ends
// without a report: its outcome is no news. A search that found no peer
// is made again sooner than the usual interval: after 1 minute, then 2,
// 4 and so on up to it, until one finds a peer.
class TrackerDht : public Tracker {
public:
  enum state_type { state_idle = 0, state_searching = 1, state_announcing = 2 };
  // "Idle", "Searching", "Announcing".
  static const char* const states[3];

  static constexpr uint32_t interval = 1200;   // seconds after a search that found peers
  static constexpr uint32_t first_retry = 60;  // after the first that found none

  // Throws internal_error "Trying to add DHT tracker with no DHT manager."
  // while the DHT has not been initialized.
  TrackerDht(TrackerList* parent, const std::string& url);
  // Cancels a running announce.
  ~TrackerDht() noexcept(false) override;

  bool is_busy() const override { return m_state != state_idle; }
  // Enabled and the DHT is running.
  bool is_usable() const override;
  int type() const override { return TRACKER_DHT; }

  // "[Searching: 3/8 nodes replied]" while busy. Throws internal_error
  // "TrackerDht::get_status called while not busy." when idle.
  void get_status(char* buffer, int length) override;

  void send_state(int event) override;
  // Cancels a running announce, silently.
  void close() override;

  state_type state() const { return m_state; }
  int replied() const { return m_replied; }
  int contacted() const { return m_contacted; }

  // Called by the announce, only while busy (internal_error otherwise).
  // The get_peers phase began.
  void receive_announcing();
  void receive_progress(int replied, int contacted);
  // The "values" of one get_peers reply, compact peers; the entries that
  // are no peer's address, and our own announce (the bind or local
  // address with our listening port), are dropped.
  void receive_peers(const std::vector<std::string>& values);
  void receive_success();
  void receive_failed(const char* message);

private:
  // Throws internal_error with message while idle.
  void check_busy(const char* message) const;
  // Ends a running announce of the download (any when null) without a
  // report.
  void cancel(DownloadInfo* info);

  AddressList m_peers;
  state_type m_state = state_idle;
  int m_replied = 0;
  int m_contacted = 0;
  bool m_cancelling = false;
  uint32_t m_retry = first_retry;  // the interval after the next search that finds no peer
};

}  // namespace vandrel

#endif
