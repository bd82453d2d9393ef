#include "bandwidth/resource_manager.h"

#include <algorithm>

#include "vandrel/exceptions.h"

namespace vandrel {

void
ResourceManager::insert(DownloadMain* d, uint16_t priority) {
  auto itr = std::find_if(begin(), end(), [priority](const value_type& v) { return v.first > priority; });

  base_type::insert(itr, value_type(priority, d));
}

void
ResourceManager::erase(DownloadMain* d) {
  auto itr = find(d);

  if (itr == end())
    throw internal_error("ResourceManager::erase(...) could not find the download.");

  base_type::erase(itr);
}

ResourceManager::iterator
ResourceManager::find(DownloadMain* d) {
  return std::find_if(begin(), end(), [d](const value_type& v) { return v.second == d; });
}

void
ResourceManager::set_priority(iterator itr, uint16_t priority) {
  DownloadMain* d = itr->second;

  base_type::erase(itr);
  insert(d, priority);
}

}  // namespace vandrel
