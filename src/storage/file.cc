#include "vandrel/file.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/globals.h"
#include "core/manager.h"
#include "storage/file_manager.h"
#include "storage/memory_chunk.h"
#include "storage/socket_file.h"
#include "vandrel/exceptions.h"

namespace vandrel {

File::File() : m_lastTouched(cachedTime.usec()) {}

File::~File() noexcept(false) {
  if (is_open())
    throw internal_error("File::~File() called on an open file.");
}

// lstat, so that a symbolic link planted at the file's place does not count
// as the file.
bool
File::is_created() const {
  struct stat st;
  return ::lstat(m_frozenPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool
File::is_correct_size() const {
  struct stat st;
  return ::lstat(m_frozenPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == m_size;
}

bool
File::prepare(int prot, int flags) {
  m_lastTouched = cachedTime.usec();

  if (is_open() && (prot & ~m_protection) == 0)
    return true;

  // A read creates a missing file only when asked to: a check or an upload
  // finds it missing and leaves nothing behind.
  if (!has_flags(flag_create_pending))
    flags &= ~O_CREAT;
  else if (prot & MemoryChunk::prot_write)
    flags |= O_CREAT;

  if (!manager->file_manager()->open(this, prot, flags))
    return false;

  m_flags &= ~flag_create_pending;
  m_flags |= flag_was_created;

  if (has_flags(flag_resize_pending) && (m_protection & MemoryChunk::prot_write)) {
    m_flags &= ~flag_resize_pending;
    return resize_file();
  }

  return true;
}

bool
File::resize_file() {
  if (!is_open())
    return false;

  SocketFile fd(m_fd);

  if (fd.size() == m_size)
    return true;

  if (!fd.set_size(m_size))
    return false;

  if (has_flags(flag_preallocate))
    fd.reserve(0, m_size);

  return true;
}

// The file list keeps the chunk count below 2^32, so the indices fit.
void
File::set_range(uint32_t chunk_size) {
  if (chunk_size == 0) {
    m_range = range_type(0, 0);
    return;
  }

  uint32_t first = static_cast<uint32_t>(m_offset / chunk_size);

  if (m_size == 0)
    m_range = range_type(first, first);
  else
    m_range = range_type(first, static_cast<uint32_t>((m_offset + m_size - 1) / chunk_size + 1));
}

void
File::set_match_depth(File* left, File* right) {
  const Path& a = left->m_path;
  const Path& b = right->m_path;
  uint32_t depth = 0;

  while (depth < a.size() && depth < b.size() && a[depth] == b[depth])
    ++depth;

  left->m_matchDepthNext = depth;
  right->m_matchDepthPrev = depth;
}

}  // namespace vandrel
