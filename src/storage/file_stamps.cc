/*
 * Detects data files altered on disk by comparing saved lstat results with fresh ones. take()
 * replaces the stamps in list order, which changed() needs for its binary search. Both go through
 * read_stamp(), whose cachedTime starts the recheck interval.
 */
#include "storage/file_stamps.h"

#include <algorithm>
#include <sys/stat.h>

#include "core/globals.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"

namespace vandrel {

// lstat of the path, not fstat of a descriptor: a file renamed over the
// old one is a change too, and the descriptor would still show the old.
bool
FileStamps::read_stamp(const File* file, Stamp* stamp) {
  struct stat st;

  if (::lstat(file->frozen_path().c_str(), &st) != 0)
    return false;

  *stamp = Stamp{file, st.st_dev, st.st_ino, st.st_size, st.st_mtim, cachedTime};
  return true;
}

bool
FileStamps::is_same(const Stamp& a, const Stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

void
FileStamps::take(const FileList& list) {
  m_stamps.clear();

  for (const File* file : list) {
    Stamp stamp;

    if (file->size_bytes() != 0 && !file->is_padding() && read_stamp(file, &stamp))
      m_stamps.push_back(stamp);
  }
}

std::string
FileStamps::changed(uint32_t first, uint32_t last) {
  // Skips files ending at or before first, since range_second() is exclusive: for first 5, a file
  // over chunks [2, 5) is passed and one over [4, 6) is found.
  auto itr = std::lower_bound(m_stamps.begin(), m_stamps.end(), first,
                              [](const Stamp& stamp, uint32_t index) { return stamp.file->range_second() <= index; });

  for (; itr != m_stamps.end() && itr->file->range_first() < last; ++itr) {
    if (cachedTime < itr->checked + ulex::timer(recheck_interval))
      continue;

    Stamp now;

    // Returning before checked is renewed keeps the interval from hiding the mismatch at the next
    // call.
    if (!read_stamp(itr->file, &now) || !is_same(*itr, now))
      return itr->file->frozen_path() + ": the file changed on disk after its data was verified";

    itr->checked = cachedTime;
  }

  return std::string();
}

}  // namespace vandrel
