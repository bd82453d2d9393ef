#include "download/download_manager.h"

#include <algorithm>

#include "download/download_wrapper.h"
#include "vandrel/exceptions.h"

namespace vandrel {

DownloadManager::~DownloadManager() noexcept(false) {
  if (!empty())
    throw internal_error("DownloadManager::~DownloadManager() called but empty() != true.");
}

DownloadManager::iterator
DownloadManager::insert(DownloadWrapper* d) {
  if (std::find(begin(), end(), d) != end())
    throw internal_error("Tried to insert a DownloadWrapper that is already in DownloadManager.");

  return base_type::insert(end(), d);
}

void
DownloadManager::erase(DownloadWrapper* d) {
  auto itr = std::find(begin(), end(), d);

  if (itr == end())
    throw internal_error("Tried to remove a DownloadWrapper that is not in DownloadManager.");

  delete *itr;
  base_type::erase(itr);
}

void
DownloadManager::clear() {
  while (!empty())
    erase(back());
}

bool
DownloadManager::is_all_stopped() const {
  return std::all_of(begin(), end(), [](const DownloadWrapper* d) { return d->is_stopped(); });
}

// Downloads carry no info hash yet, so no lookup can match.
DownloadMain*
DownloadManager::find_main(const char*) {
  return nullptr;
}

DownloadMain*
DownloadManager::find_main_obfuscated(const char*) {
  return nullptr;
}

} // namespace vandrel
