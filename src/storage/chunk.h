#ifndef VANDREL_STORAGE_CHUNK_H
#define VANDREL_STORAGE_CHUNK_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/mapped_access.h"
#include "storage/memory_chunk.h"
#include "vandrel/exceptions.h"

namespace vandrel {

class File;

// One mapped piece of a chunk, the file it maps and where it begins inside
// the chunk. The mapping is the part's: a copy, which clear() would unmap
// twice, is not allowed, and a move leaves the source invalid.
class ChunkPart {
public:
  // Stored as a signed 32-bit value; MAPPED_MMAP is the only kind in use.
  enum mapped_type : int32_t { MAPPED_MMAP = 0 };

  ChunkPart(mapped_type type, const MemoryChunk& chunk, uint32_t position, const File* file)
      : m_mapped(type),
        m_chunk(chunk),
        m_position(position),
        m_file(file) {}
  ChunkPart(ChunkPart&& other) noexcept
      : m_mapped(other.m_mapped),
        m_chunk(std::exchange(other.m_chunk, MemoryChunk())),
        m_position(other.m_position),
        m_file(other.m_file) {}
  ChunkPart(const ChunkPart&) = delete;
  ChunkPart& operator=(const ChunkPart&) = delete;

  mapped_type mapped() const { return m_mapped; }
  MemoryChunk& chunk() { return m_chunk; }
  const MemoryChunk& chunk() const { return m_chunk; }
  uint32_t position() const { return m_position; }
  // Null for a mapping that belongs to no download's file.
  const File* file() const { return m_file; }

  uint32_t size() const { return m_chunk.size(); }
  bool is_valid() const { return m_chunk.is_valid(); }
  bool is_contained(uint32_t pos) const { return pos >= m_position && pos < m_position + size(); }

  // Unmaps the memory and makes the part invalid; nothing to do for a part
  // already invalid. Throws internal_error for a part that is not mmap'ed
  // and when munmap fails.
  void clear();

  // Resident bytes from chunk position pos up to the part's end; 0 when the
  // first page is not resident. Throws internal_error when pos is past it.
  uint32_t incore_length(uint32_t pos);

  // Runs op(), a load or store in this part's mapping, as guarded_access()
  // does. Throws fault_error() when the mapping faulted.
  template <typename Op>
  void access(Op& op) {
    if (guarded_access(m_chunk.begin(), m_chunk.end(), op) != nullptr)
      throw fault_error();
  }

  // The full path of the file mapped; "mapped file" without a file.
  std::string file_name() const;

  // The storage error of a fault in the mapping, with the file_name():
  // "PATH: No space left on device" when the file still has its size and
  // its file system has (almost) no space left, else "PATH: the file was
  // truncated or changed while mapped".
  storage_error fault_error() const;

private:
  mapped_type m_mapped;
  MemoryChunk m_chunk;
  uint32_t m_position;
  const File* m_file;
};

// The view of one torrent chunk: contiguous parts, one per file it covers.
// It owns its mappings and unmaps them on clear() and destruction.
class Chunk : private std::vector<ChunkPart> {
public:
  typedef std::vector<ChunkPart> base_type;
  using base_type::iterator;
  using base_type::const_iterator;
  using base_type::begin;
  using base_type::end;
  using base_type::empty;
  using base_type::size;

  Chunk() = default;
  ~Chunk() { clear(); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  uint32_t chunk_size() const { return m_chunkSize; }
  int prot() const { return m_prot; }
  bool is_readable() const { return m_prot & MemoryChunk::prot_read; }
  bool is_writable() const { return m_prot & MemoryChunk::prot_write; }

  // At least one part, and every part mapped.
  bool is_all_valid() const;

  // Appends a part at position chunk_size(), mapping file (null for none).
  void push_back(ChunkPart::mapped_type type, const MemoryChunk& c, const File* file = nullptr);

  // Unmaps and removes every part.
  void clear();

  // The part that holds chunk position pos. Throws internal_error when pos
  // is not below chunk_size() or the part there holds no bytes (cleared).
  iterator at_position(uint32_t pos);

  // The data pointer for chunk offset pos inside part, and the bytes from
  // there to the part's end. Throws internal_error for the end, an invalid
  // part or an offset outside it.
  struct data_type {
    char* data;
    uint32_t length;
  };
  data_type at_memory(uint32_t pos, iterator part);

  // Copy [position, position + length) out of or into buffer, passing over
  // parts of no bytes; true. Length 0 copies nothing. Throw internal_error
  // when the range passes chunk_size(), and the part's fault_error() when
  // its mapping faulted (its file was shortened underneath, or a hole in it
  // found no space); the copy may have been done in part then.
  bool to_buffer(void* buffer, uint32_t position, uint32_t length);
  bool from_buffer(const void* buffer, uint32_t position, uint32_t length);
  // True when the range equals buffer (and for length 0); stops at the first
  // difference. Throws as to_buffer does.
  bool compare_buffer(const void* buffer, uint32_t position, uint32_t length);

  // Resident bytes from position on, across parts, up to the first page
  // that is not resident. Throws as at_position() does.
  uint32_t incore_length(uint32_t position);

  // Brings [position, position + min(length, chunk_size() - position)) into
  // memory, by advice or by reading a byte every 4096 and the last one.
  // Throws internal_error when position is not below chunk_size(), and as
  // to_buffer() does for a fault.
  void preload(uint32_t position, uint32_t length, bool use_advise);

  // msync of every part over its whole size, all of them attempted; the
  // first part that failed, with errno of its failure, or end() when all
  // succeeded. Throws internal_error for an invalid part.
  iterator sync(int flags);

private:
  uint32_t m_chunkSize = 0;
  int m_prot = ~0;  // AND of the parts' protections
};

}  // namespace vandrel

#endif
