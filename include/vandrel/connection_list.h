#ifndef VANDREL_CONNECTION_LIST_H
#define VANDREL_CONNECTION_LIST_H

#include <cstdint>
#include <list>

namespace vandrel {

class DownloadMain;
class PeerConnectionBase;

// A download's peer connections and their limits, reached through
// Download::connection_list(). Connections are not made yet; it holds the
// limits.
class ConnectionList : private std::list<PeerConnectionBase*> {
public:
  typedef std::list<PeerConnectionBase*> base_type;
  using base_type::iterator;
  using base_type::const_iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;

  explicit ConnectionList(DownloadMain* download) : m_download(download) {}
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  uint32_t min_size() const { return m_minSize; }
  void set_min_size(uint32_t n) { m_minSize = n; }
  uint32_t max_size() const { return m_maxSize; }
  void set_max_size(uint32_t n) { m_maxSize = n; }

  // Drops every connection.
  void clear() {}
  // Drops the connections to peers that have every chunk.
  void erase_seeders() {}

private:
  DownloadMain* m_download;
  uint32_t m_minSize = 50;
  uint32_t m_maxSize = 100;
};

} // namespace vandrel

#endif
