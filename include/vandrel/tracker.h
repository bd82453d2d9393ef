#ifndef VANDREL_TRACKER_H
#define VANDREL_TRACKER_H

#include <cstdint>
#include <string>

#include "vandrel/export.h"

namespace vandrel {

class TrackerList;

// One announce URL of a download, in its announce group, owned by the
// download's TrackerList. Each kind of tracker (HTTP, UDP, DHT) derives from
// it, sends the requests the list passes on and writes the intervals and
// scrape counts of the answers; the client reads them and may disable it.
// The URL may carry a private tracker's passkey: treat it as a secret.
class VANDREL_EXPORT Tracker {
public:
  enum { TRACKER_HTTP = 1, TRACKER_UDP = 2, TRACKER_DHT = 3 };

  Tracker(TrackerList* parent, const std::string& url) : m_parent(parent), m_url(url) {}
  // Kinds that own a socket check in their destructors that it is closed.
  virtual ~Tracker() noexcept(false) = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // A request is in flight.
  virtual bool is_busy() const = 0;
  // The list may send to it: it is enabled.
  virtual bool is_usable() const { return m_enabled; }
  // One of TRACKER_HTTP, TRACKER_UDP and TRACKER_DHT.
  virtual int type() const = 0;
  // Writes a short status text, at most length bytes with the closing zero
  // byte, into buffer; an empty text here. Nothing when length is not
  // positive.
  virtual void get_status(char* buffer, int length) {
    if (length > 0)
      buffer[0] = '\0';
  }
  // Starts a request that carries the announce event (DownloadInfo::NONE,
  // COMPLETED, STARTED or STOPPED); its result reaches the list.
  virtual void send_state(int event) = 0;
  // Abandons the request in flight, if any.
  virtual void close() = 0;

  bool is_enabled() const { return m_enabled; }
  void set_enabled(bool enabled) { m_enabled = enabled; }

  TrackerList* parent() { return m_parent; }
  uint32_t group() const { return m_group; }
  const std::string& url() const { return m_url; }
  // The id the tracker asked to be sent back; empty when none.
  const std::string& tracker_id() const { return m_trackerId; }

  // Seconds between regular announces, as the tracker asked.
  uint32_t normal_interval() const { return m_normalInterval; }
  // The tracker's "min interval", in seconds; for the client only.
  uint32_t min_interval() const { return m_minInterval; }
  // Distinct peers in the last successful answer; 0 before any.
  uint32_t latest_sum_peers() const { return m_latestSumPeers; }

  // Wall-clock seconds at which the last seeder and leecher counts arrived;
  // 0 before any.
  uint32_t scrape_time_last() const { return m_scrapeTimeLast; }
  uint32_t scrape_complete() const { return m_scrapeComplete; }
  uint32_t scrape_incomplete() const { return m_scrapeIncomplete; }
  uint32_t scrape_downloaded() const { return m_scrapeDownloaded; }

protected:
  friend class TrackerList;

  bool m_enabled = true;
  TrackerList* m_parent;
  uint32_t m_group = 0;  // set by TrackerList::insert
  std::string m_url;
  std::string m_trackerId;
  uint32_t m_normalInterval = 1800;  // seconds
  uint32_t m_minInterval = 0;        // seconds
  uint32_t m_latestSumPeers = 0;
  uint32_t m_scrapeTimeLast = 0;     // wall-clock seconds
  uint32_t m_scrapeComplete = 0;
  uint32_t m_scrapeIncomplete = 0;
  uint32_t m_scrapeDownloaded = 0;
};

}  // namespace vandrel

#endif
