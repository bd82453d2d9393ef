#include "download/download_manager.h"

#include <algorithm>
#include <cstring>

#include "download/download_wrapper.h"
#include "vandrel/exceptions.h"

namespace vandrel {

DownloadManager::~DownloadManager() noexcept(false) {
  if (!empty())
    throw internal_error("DownloadManager::~DownloadManager() called but empty() != true.");
}

DownloadManager::iterator
DownloadManager::insert(DownloadWrapper* d) {
  // On a duplicate the throw comes before the list changes, so the caller still owns d.
  if (find(d->info()->hash().str()) != end())
    throw internal_error("Could not add torrent as it already exists.");

  return base_type::insert(end(), d);
}

void
DownloadManager::erase(DownloadWrapper* d) {
  auto itr = std::find(begin(), end(), d);

  if (itr == end())
    throw internal_error("Tried to remove a torrent that doesn't exist");

  delete *itr;
  base_type::erase(itr);
}

void
DownloadManager::clear() {
  while (!empty()) {
    delete back();
    pop_back();
  }
}

DownloadManager::iterator
DownloadManager::find(const std::string& hash) {
  return std::find_if(begin(), end(), [&hash](DownloadWrapper* d) { return d->info()->hash().str() == hash; });
}

bool
DownloadManager::is_all_stopped() const {
  // An empty list counts as all stopped.
  return std::all_of(begin(), end(), [](const DownloadWrapper* d) { return d->is_stopped(); });
}

DownloadMain*
DownloadManager::find_main(const char* hash) {
  auto itr = std::find_if(begin(), end(), [hash](DownloadWrapper* d) {
    // Compares raw bytes, so hash may contain zeros but must point to at least
    // HashString::size_data bytes.
    return std::memcmp(d->info()->hash().data(), hash, HashString::size_data) == 0;
  });

  return itr != end() ? (*itr)->main() : nullptr;
}

DownloadMain*
DownloadManager::find_main_obfuscated(const char* hash) {
  auto itr = std::find_if(begin(), end(), [hash](DownloadWrapper* d) {
    return std::memcmp(d->info()->hash_obfuscated().data(), hash, HashString::size_data) == 0;
  });

  return itr != end() ? (*itr)->main() : nullptr;
}

}  // namespace vandrel
