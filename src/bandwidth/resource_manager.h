#ifndef VANDREL_BANDWIDTH_RESOURCE_MANAGER_H
#define VANDREL_BANDWIDTH_RESOURCE_MANAGER_H

#include <cstdint>
#include <utility>
#include <vector>

namespace vandrel {

class DownloadMain;

// Shares the unchoke slots out across downloads by priority. It keeps the
// downloads with their priorities and the library-wide counts and limits;
// no download takes slots yet.
class ResourceManager : private std::vector<std::pair<uint16_t, DownloadMain*>> {
public:
  typedef std::vector<std::pair<uint16_t, DownloadMain*>> base_type;
  using base_type::iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::size;

  ResourceManager() = default;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Keeps the entries in ascending priority.
  void insert(DownloadMain* d, uint16_t priority);
  void erase(DownloadMain* d);
  iterator find(DownloadMain* d);
  void set_priority(iterator itr, uint16_t priority);

  uint32_t currently_upload_unchoked() const { return m_currentlyUploadUnchoked; }
  uint32_t currently_download_unchoked() const { return m_currentlyDownloadUnchoked; }

  // 0 means no limit.
  uint32_t max_upload_unchoked() const { return m_maxUploadUnchoked; }
  uint32_t max_download_unchoked() const { return m_maxDownloadUnchoked; }
  void set_max_upload_unchoked(uint32_t n) { m_maxUploadUnchoked = n; }
  void set_max_download_unchoked(uint32_t n) { m_maxDownloadUnchoked = n; }

  // The choke cycle run by the library's 30-second tick.
  void receive_tick() {}

private:
  uint32_t m_currentlyUploadUnchoked = 0;
  uint32_t m_currentlyDownloadUnchoked = 0;
  uint32_t m_maxUploadUnchoked = 0;
  uint32_t m_maxDownloadUnchoked = 0;
};

}  // namespace vandrel

#endif
