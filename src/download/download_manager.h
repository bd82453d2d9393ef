#ifndef VANDREL_DOWNLOAD_DOWNLOAD_MANAGER_H
#define VANDREL_DOWNLOAD_DOWNLOAD_MANAGER_H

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

  // Takes ownership; throws internal_error when already registered.
  iterator insert(DownloadWrapper* d);
  // Unregisters and destroys the download; throws internal_error when absent.
  void erase(DownloadWrapper* d);
  // Destroys every download.
  void clear();

  bool is_all_stopped() const;

  // The running download with the info hash (or obfuscated info hash) of
  // the 20 bytes given, or null.
  DownloadMain* find_main(const char* hash);
  DownloadMain* find_main_obfuscated(const char* hash);
};

} // namespace vandrel

#endif
