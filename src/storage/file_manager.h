#ifndef VANDREL_STORAGE_FILE_MANAGER_H
#define VANDREL_STORAGE_FILE_MANAGER_H

#include <cstdint>

namespace vandrel {

// The library-wide limiter of open data files. No data file is opened
// through it yet, so it only keeps the limit.
class FileManager {
public:
  FileManager() = default;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  uint32_t max_open_files() const { return m_maxOpenFiles; }
  void set_max_open_files(uint32_t n) { m_maxOpenFiles = n; }

  uint32_t open_files() const { return 0; }

private:
  uint32_t m_maxOpenFiles = 0;
};

} // namespace vandrel

#endif
