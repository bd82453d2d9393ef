#ifndef VANDREL_STORAGE_FILE_STAMPS_H
#define VANDREL_STORAGE_FILE_STAMPS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ulex/timer.h"

namespace vandrel {

class File;
class FileList;

// What a complete download's files looked like on disk once their data
// was verified and written back: identity, size and modification time.
// A file that differs later was changed by someone else, and its bytes are
// no longer the torrent's, so they must not be served.
class FileStamps {
public:
  // Microseconds before a file is looked at again.
  static constexpr int64_t recheck_interval = 1000000;

  FileStamps() = default;
  FileStamps(const FileStamps&) = delete;
  FileStamps& operator=(const FileStamps&) = delete;

  // Stamps every non-empty file of the list as it is on disk now; a file
  // that cannot be looked at is left out.
  void take(const FileList& list);
  void clear() { m_stamps.clear(); }
  bool empty() const { return m_stamps.empty(); }

  // "PATH: the file changed on disk after its data was verified" for the
  // first stamped file holding a byte of chunks [first, last) that is not
  // as stamped any more (gone, replaced, resized or modified); empty when
  // none is. A file looked at less than the recheck interval ago, by the
  // cached time, counts as unchanged; one found changed is reported at
  // every call.
  std::string changed(uint32_t first, uint32_t last);

private:
  struct Stamp {
    const File* file;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    ulex::timer checked;  // cached time of the last look
  };

  static bool read_stamp(const File* file, Stamp* stamp);
  static bool is_same(const Stamp& a, const Stamp& b);

  std::vector<Stamp> m_stamps;  // in file order: chunk ranges never decrease
};

}  // namespace vandrel

#endif
