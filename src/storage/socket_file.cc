#include "storage/socket_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vandrel/exceptions.h"

namespace vandrel {

bool
SocketFile::open(const std::string& path, int prot, int flags, uint32_t mode) {
  close();

  int access;

  if ((prot & MemoryChunk::prot_read) && (prot & MemoryChunk::prot_write))
    access = O_RDWR;
  else if (prot & MemoryChunk::prot_write)
    access = O_WRONLY;
  else if (prot & MemoryChunk::prot_read)
    access = O_RDONLY;
  else
    throw internal_error("vandrel::SocketFile::open(...) Tried to open file with no protection flags");

  // A symbolic link planted in place of a data file would redirect writes
  // to wherever it points, so links are refused (errno ELOOP).
  int fd = ::open(path.c_str(), access | flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));

  if (fd == -1)
    return false;

  // A directory opens for reading, but holds no data to map.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }

  m_fd = fd;
  return true;
}

void
SocketFile::close() {
  if (!is_open())
    return;

  ::close(m_fd);
  m_fd = -1;
}

uint64_t
SocketFile::size() const {
  if (!is_open())
    throw internal_error("SocketFile::size() called on a closed file");

  struct stat st;

  if (::fstat(m_fd, &st) != 0)
    return 0;

  return static_cast<uint64_t>(st.st_size);
}

bool
SocketFile::set_size(uint64_t size) const {
  if (!is_open())
    throw internal_error("SocketFile::set_size() called on a closed file");

  if (::ftruncate(m_fd, static_cast<off_t>(size)) == 0)
    return true;

  // Where truncation cannot extend a file, writing its last byte does. Only
  // a file shorter than size is extended this way: inside a longer file the
  // byte would overwrite data and the file would keep its length.
  if (size == 0 || this->size() >= size)
    return false;

  off_t last = static_cast<off_t>(size - 1);

  return ::lseek(m_fd, last, SEEK_SET) == last && ::write(m_fd, "", 1) == 1;
}

// fallocate, not posix_fallocate: where the file system has no way to
// reserve, the C library's fallback writes into the file, which could
// overwrite data.
bool
SocketFile::reserve(uint64_t offset, uint64_t length) const {
  if (length == 0 || ::fallocate(m_fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
    return true;

  return errno == EOPNOTSUPP || errno == ENOSYS;
}

MemoryChunk
SocketFile::create_chunk(uint64_t offset, uint32_t length, int prot, int flags) const {
  if (!is_open())
    throw internal_error("SocketFile::get_chunk() called on a closed file");

  uint64_t file_size = size();

  if (length == 0 || offset > file_size || offset + length > file_size)
    return MemoryChunk();

  // The mapping must start on a page boundary; the data starts align bytes
  // into it.
  uint32_t align = static_cast<uint32_t>(offset % MemoryChunk::page_size());
  void* map = ::mmap(nullptr, size_t(length) + align, prot, flags, m_fd, static_cast<off_t>(offset - align));

  if (map == MAP_FAILED)
    return MemoryChunk();

  char* begin = static_cast<char*>(map);

  return MemoryChunk(begin, begin + align, begin + align + length, prot, flags);
}

}  // namespace vandrel
