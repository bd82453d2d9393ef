#ifndef VANDREL_DOWNLOAD_DOWNLOAD_MANAGER_H
#define VANDREL_DOWNLOAD_DOWNLOAD_MANAGER_H

#include <string>
#include <vector>

namespace vandrel {

class DownloadMain;
class DownloadWrapper;

// The registry of downloads, in insertion order. It owns the wrappers.
class DownloadManager : private std::vector<DownloadWrapper*> {
public:
  typedef std::vector<DownloadWrapper*> base_type;
  using base_type::iterator;
  using base_type::const_iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;
  using base_type::operator[];

  DownloadManager() = default;
  ~DownloadManager() noexcept(false);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Takes ownership. Throws internal_error when a download with the same
  // info hash is registered.
  iterator insert(DownloadWrapper* d);
  // Unregisters and destroys the download; throws internal_error when it
  // is not registered.
  void erase(DownloadWrapper* d);
  // Destroys every download, the last first.
  void clear();

  // The download with the 20-byte info hash, or end().
  iterator find(const std::string& hash);

  bool is_all_stopped() const;

  // The download with the 20-byte info hash (or obfuscated info hash) at
  // hash, or null.
  DownloadMain* find_main(const char* hash);
  DownloadMain* find_main_obfuscated(const char* hash);
};

}  // namespace vandrel

#endif
