#ifndef VANDREL_STORAGE_SOCKET_FILE_H
#define VANDREL_STORAGE_SOCKET_FILE_H

#include <cstdint>
#include <string>

#include "storage/memory_chunk.h"

namespace vandrel {

// One data file descriptor by value; -1 when closed. Copies share the
// descriptor; only its owner closes it.
class SocketFile {
public:
  SocketFile() = default;
  explicit SocketFile(int fd) : m_fd(fd) {}

  bool is_open() const { return m_fd != -1; }
  int fd() const { return m_fd; }

  // Opens path for the access prot asks for (MemoryChunk::prot_read and/or
  // prot_write), with further open flags and the mode of a created file,
  // close-on-exec. A symbolic link at the last component is refused (ELOOP),
  // and so is a directory (EISDIR).
  // Closes first when open. False with errno set when the system refused.
  // Throws internal_error for a prot with neither bit.
  bool open(const std::string& path, int prot, int flags, uint32_t mode = 0666);
  void close();

  // The file's length; 0 when fstat fails. Throws internal_error when
  // closed.
  uint64_t size() const;
  // Truncates or extends to size. Where truncation fails, a file shorter
  // than size is extended by writing its last byte. False on failure.
  // Throws internal_error when closed.
  bool set_size(uint64_t size) const;
  // Reserves the disk blocks of [offset, offset + length), so that writing
  // through a mapping of them cannot fault for want of space. True when
  // they are reserved or the file system cannot reserve (nothing is known
  // then); false with errno set (ENOSPC, EDQUOT, EPERM for an immutable
  // file, ...) when the space cannot be had.
  bool reserve(uint64_t offset, uint64_t length) const;

  // Maps [offset, offset + length) with prot and flags from the page
  // boundary at or below offset; the chunk's data starts offset mod the page
  // size into the mapping. Invalid when length is 0, the range passes the
  // file's length or mmap fails. Throws internal_error when closed.
  MemoryChunk create_chunk(uint64_t offset, uint32_t length, int prot, int flags) const;

private:
  int m_fd = -1;
};

}  // namespace vandrel

#endif
