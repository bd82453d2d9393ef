#ifndef VANDREL_BANDWIDTH_RESOURCE_MANAGER_H
#define VANDREL_BANDWIDTH_RESOURCE_MANAGER_H

#include <cstdint>
#include <utility>
#include <vector>

namespace vandrel {

class ChokeManager;
class DownloadMain;

// Shares the unchoke slots out across downloads by priority. It keeps the
// downloads with their priorities, the library-wide counts of unchoked
// connections that their choke managers report, and the global limits;
// the library's tick divides the slots and runs every manager's cycle.
class ResourceManager : private std::vector<std::pair<uint16_t, DownloadMain*>> {
public:
  typedef std::vector<std::pair<uint16_t, DownloadMain*>> base_type;
  using base_type::begin;
  using base_type::end;
  using base_type::iterator;
  using base_type::size;
  using base_type::value_type;

  ResourceManager() = default;
  // Throws internal_error "ResourceManager::~ResourceManager() called but
  // m_currentlyUploadUnchoked != 0." (or ...DownloadUnchoked) while a
  // choke manager still counts unchoked connections.
  ~ResourceManager() noexcept(false);
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Keeps the entries in ascending priority, a new one after those of the
  // same priority.
  void insert(DownloadMain* d, uint16_t priority);
  // Nothing when the download is absent.
  void erase(DownloadMain* d);
  iterator find(DownloadMain* d);
  // Nothing when unchanged; otherwise the entry moves as by insert.
  void set_priority(iterator itr, uint16_t priority);

  uint32_t currently_upload_unchoked() const { return m_currentlyUploadUnchoked; }
  uint32_t currently_download_unchoked() const { return m_currentlyDownloadUnchoked; }

  // 0 means no limit.
  uint32_t max_upload_unchoked() const { return m_maxUploadUnchoked; }
  uint32_t max_download_unchoked() const { return m_maxDownloadUnchoked; }
  void set_max_upload_unchoked(uint32_t n) { m_maxUploadUnchoked = n; }
  void set_max_download_unchoked(uint32_t n) { m_maxDownloadUnchoked = n; }

  // The slots free now: ChokeManager::unlimited without a limit.
  uint32_t retrieve_upload_can_unchoke() const;
  uint32_t retrieve_download_can_unchoke() const;

  // A choke manager's unchoked count changed by delta. Throws
  // internal_error "ResourceManager::receive_upload_unchoke(...) received
  // an invalid value." (or receive_download_unchoke) when the count would
  // drop below 0.
  void receive_upload_unchoke(int delta);
  void receive_download_unchoke(int delta);

  // The sum of the priorities.
  uint32_t total_weight() const;

  // The choke cycle run by the library's 30-second tick: the upload, then
  // the download slots are divided among the downloads.
  void receive_tick();

  // Without a limit every manager cycles unbounded. With one, the
  // downloads that want the fewest slots go first, each with its share
  // slots * priority / weight of what is left. Throws internal_error
  // "ResourceManager::balance_upload_unchoked(...) weight did not reach
  // zero." (or balance_download_unchoked) when weight is not the total.
  void balance_upload_unchoked(uint32_t weight);
  void balance_download_unchoked(uint32_t weight);

private:
  typedef ChokeManager* (DownloadMain::*manager_getter)();

  // The shared part of the two balances.
  void balance_unchoked(uint32_t weight, uint32_t max, uint32_t* current, manager_getter manager, const char* overflow,
                        const char* leftover);

  uint32_t m_currentlyUploadUnchoked = 0;
  uint32_t m_currentlyDownloadUnchoked = 0;
  uint32_t m_maxUploadUnchoked = 0;
  uint32_t m_maxDownloadUnchoked = 0;
};

}  // namespace vandrel

#endif
