/*
 * Divides library-wide upload and download slots among downloads in proportion to their
 * priorities. Entries stay sorted by priority, while a balance works on a copy sorted by demand.
 * The unchoked counts change in two ways: through the receive functions, and during a balance by
 * the value each manager's cycle() returns. Both go through the same check against a negative
 * count.
 */
#include "bandwidth/resource_manager.h"

#include <algorithm>

#include "bandwidth/choke_manager.h"
#include "download/download_main.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

// count + delta, which must not drop below 0.
void
add_unchoked(uint32_t* count, int delta, const char* message) {
  // Computed in signed 64 bits, so that a count of 1 with delta -2 gives -1 and throws instead of
  // wrapping.
  const int64_t result = int64_t(*count) + delta;

  if (result < 0)
    throw internal_error(message);

  *count = uint32_t(result);
}

uint32_t
can_unchoke(uint32_t max, uint32_t current) {
  // A count above the limit, say 12 of 10 after the limit was lowered, gives 0 rather than a
  // wrapped difference.
  if (max == 0)
    return ChokeManager::unlimited;

  return current < max ? max - current : 0;
}

}  // namespace

ResourceManager::~ResourceManager() noexcept(false) {
  if (m_currentlyUploadUnchoked != 0)
    throw internal_error("ResourceManager::~ResourceManager() called but m_currentlyUploadUnchoked != 0.");

  if (m_currentlyDownloadUnchoked != 0)
    throw internal_error("ResourceManager::~ResourceManager() called but m_currentlyDownloadUnchoked != 0.");
}

void
ResourceManager::insert(DownloadMain* d, uint16_t priority) {
  auto itr = std::find_if(begin(), end(), [priority](const value_type& v) { return v.first > priority; });

  base_type::insert(itr, value_type(priority, d));
}

void
ResourceManager::erase(DownloadMain* d) {
  auto itr = find(d);

  if (itr != end())
    base_type::erase(itr);
}

ResourceManager::iterator
ResourceManager::find(DownloadMain* d) {
  return std::find_if(begin(), end(), [d](const value_type& v) { return v.second == d; });
}

void
ResourceManager::set_priority(iterator itr, uint16_t priority) {
  if (itr->first == priority)
    return;

  // Read before the erase, which invalidates itr.
  DownloadMain* d = itr->second;

  base_type::erase(itr);
  insert(d, priority);
}

uint32_t
ResourceManager::retrieve_upload_can_unchoke() const {
  return can_unchoke(m_maxUploadUnchoked, m_currentlyUploadUnchoked);
}

uint32_t
ResourceManager::retrieve_download_can_unchoke() const {
  return can_unchoke(m_maxDownloadUnchoked, m_currentlyDownloadUnchoked);
}

void
ResourceManager::receive_upload_unchoke(int delta) {
  add_unchoked(&m_currentlyUploadUnchoked, delta,
               "ResourceManager::receive_upload_unchoke(...) received an invalid value.");
}

void
ResourceManager::receive_download_unchoke(int delta) {
  add_unchoked(&m_currentlyDownloadUnchoked, delta,
               "ResourceManager::receive_download_unchoke(...) received an invalid value.");
}

uint32_t
ResourceManager::total_weight() const {
  uint32_t total = 0;

  for (const value_type& v : *this)
    total += v.first;

  return total;
}

void
ResourceManager::receive_tick() {
  balance_upload_unchoked(total_weight());
  balance_download_unchoked(total_weight());
}

void
ResourceManager::balance_upload_unchoked(uint32_t weight) {
  balance_unchoked(weight, m_maxUploadUnchoked, &m_currentlyUploadUnchoked, &DownloadMain::upload_choke_manager,
                   "ResourceManager::receive_upload_unchoke(...) received an invalid value.",
                   "ResourceManager::balance_upload_unchoked(...) weight did not reach zero.");
}

void
ResourceManager::balance_download_unchoked(uint32_t weight) {
  balance_unchoked(weight, m_maxDownloadUnchoked, &m_currentlyDownloadUnchoked, &DownloadMain::download_choke_manager,
                   "ResourceManager::receive_download_unchoke(...) received an invalid value.",
                   "ResourceManager::balance_download_unchoked(...) weight did not reach zero.");
}

// The downloads are served by the number of slots they want, fewest
// first: a share that one cannot use is left to the others.
void
ResourceManager::balance_unchoked(uint32_t weight, uint32_t max, uint32_t* current, manager_getter manager,
                                  const char* overflow, const char* leftover) {
  if (max == 0) {
    // cycle() returns its change without reporting it through the unchoke slot, so it is added
    // here.
    for (const value_type& v : *this)
      add_unchoked(current, (v.second->*manager)()->cycle(ChokeManager::unlimited), overflow);
    return;
  }

  // Sorting a copy keeps the priority order that insert() searches by. The stable sort leaves
  // downloads with equal demand in ascending priority.
  base_type entries(begin(), end());
  std::stable_sort(entries.begin(), entries.end(), [manager](const value_type& a, const value_type& b) {
    return (a.second->*manager)()->size_total() < (b.second->*manager)()->size_total();
  });

  uint32_t slots = max;

  for (const value_type& v : entries) {
    ChokeManager* choke = (v.second->*manager)();
    // With 10 slots and priorities 1, 1 and 2, the quotas are 10*1/4 = 2, then 8*1/3 = 2, then
    // 6*2/2 = 6 if each share is filled. If the first download holds none, the second gets 10*1/3
    // = 3. Weight is 0 once only downloads of priority 0 remain.
    const uint32_t quota = weight != 0 ? uint32_t(uint64_t(slots) * v.first / weight) : 0;

    add_unchoked(current, choke->cycle(quota), overflow);
    // Subtracts the slots held after the cycle, not the quota, which passes an unused share on.
    slots -= std::min(slots, choke->size_unchoked());
    weight -= std::min<uint32_t>(weight, v.first);
  }

  // Reached only when weight exceeded the sum of the priorities, and after every cycle has run; a
  // smaller weight is clamped to 0 above.
  if (weight != 0)
    throw internal_error(leftover);
}

}  // namespace vandrel
