#ifndef VANDREL_STORAGE_FILE_MANAGER_H
#define VANDREL_STORAGE_FILE_MANAGER_H

#include <cstdint>
#include <vector>

namespace vandrel {

class File;

// The library-wide limiter of open data files. Every data file is opened
// and closed through it; when the limit is reached it closes the file whose
// last prepare() is the oldest. The list is unordered and owns no file.
class FileManager : private std::vector<File*> {
public:
  typedef std::vector<File*> base_type;

  FileManager() = default;
  // Throws internal_error when files are still open.
  ~FileManager() noexcept(false);

  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  uint32_t max_open_files() const { return m_maxOpenFiles; }
  // Sets the limit and closes the least recently touched files until no
  // more than n are open.
  void set_max_open_files(uint32_t n);

  uint32_t open_files() const { return static_cast<uint32_t>(size()); }

  // Opens the file's frozen path with prot (MemoryChunk::prot_read and/or
  // prot_write), the further open flags and mode 0666, closing it first
  // when open and making room when the limit is reached. False with errno
  // set when the system refused; the file is closed then. Throws
  // internal_error when more files are open than the limit allows.
  bool open(File* file, int prot, int flags);

  // Closes the file's descriptor; nothing when it is closed. Throws
  // internal_error for an open file that is not listed.
  void close(File* file);

  // Closes the listed file touched longest ago, the later one on a tie;
  // nothing when none is open.
  void close_least_active();

private:
  uint32_t m_maxOpenFiles = 0;
};

}  // namespace vandrel

#endif
