#ifndef VANDREL_TRACKER_H
#define VANDREL_TRACKER_H

#include <cstdint>
#include <string>

namespace vandrel {

class TrackerList;

// One announce URL of a download, in its announce group. The kinds that
// speak to trackers derive from it; until they exist a tracker is a record
// that never sends.
class Tracker {
public:
  enum { TRACKER_NONE = 0, TRACKER_HTTP = 1, TRACKER_UDP = 2, TRACKER_DHT = 3 };

  Tracker(TrackerList* parent, const std::string& url) : m_parent(parent), m_url(url) {}
  virtual ~Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // A request is in flight.
  virtual bool is_busy() const { return false; }
  virtual bool is_usable() const { return m_enabled; }
  virtual int type() const { return TRACKER_NONE; }
  // Starts a request carrying the announce event.
  virtual void send_state(int) {}
  // Abandons the request in flight.
  virtual void close() {}

  bool is_enabled() const { return m_enabled; }
  void set_enabled(bool enabled) { m_enabled = enabled; }

  TrackerList* parent() { return m_parent; }
  uint32_t group() const { return m_group; }
  void set_group(uint32_t group) { m_group = group; }
  const std::string& url() const { return m_url; }

  uint32_t normal_interval() const { return m_normalInterval; }
  uint32_t min_interval() const { return m_minInterval; }
  uint32_t scrape_complete() const { return m_scrapeComplete; }
  uint32_t scrape_incomplete() const { return m_scrapeIncomplete; }
  uint32_t scrape_downloaded() const { return m_scrapeDownloaded; }

protected:
  bool m_enabled = true;
  TrackerList* m_parent;
  uint32_t m_group = 0;
  std::string m_url;
  uint32_t m_normalInterval = 1800;  // seconds
  uint32_t m_minInterval = 0;        // seconds
  uint32_t m_scrapeComplete = 0;
  uint32_t m_scrapeIncomplete = 0;
  uint32_t m_scrapeDownloaded = 0;
};

} // namespace vandrel

#endif
