#ifndef VANDREL_STORAGE_MEMORY_CHUNK_H
#define VANDREL_STORAGE_MEMORY_CHUNK_H

#include <cstdint>
#include <sys/mman.h>

namespace vandrel {

// One mapped region of one data file. A value: copies share the mapping,
// and whoever owns it calls unmap() once.
class MemoryChunk {
public:
  // Protections and mapping flags, the system's values.
  static constexpr int prot_read = PROT_READ;
  static constexpr int prot_write = PROT_WRITE;
  static constexpr int map_shared = MAP_SHARED;

  static constexpr int advice_normal = 0;
  static constexpr int advice_random = 1;
  static constexpr int advice_sequential = 2;
  static constexpr int advice_willneed = 3;
  static constexpr int advice_dontneed = 4;

  static constexpr int sync_sync = MS_SYNC;
  static constexpr int sync_async = MS_ASYNC;
  static constexpr int sync_invalidate = MS_INVALIDATE;

  // Invalid: no mapping.
  MemoryChunk() = default;

  // begin is the page-aligned start of the mapping, ptr the first data byte
  // (less than a page after begin), end one past the last. Throws
  // internal_error when begin is null or not page aligned, or ptr - begin is
  // a page or more.
  MemoryChunk(char* begin, char* ptr, char* end, int prot, int flags);

  // A private anonymous mapping of length bytes, not 0, that reads as
  // zeros, its pages already present; what is written into it lives in
  // memory until unmap() and reaches no file. Invalid, with errno set, when
  // the system refuses the mapping.
  static MemoryChunk create_zeros(uint32_t length, int prot);

  // The process-wide page size, read once at load.
  static uint32_t page_size();

  bool is_valid() const { return m_begin != nullptr; }
  bool is_readable() const { return m_prot & prot_read; }
  bool is_writable() const { return m_prot & prot_write; }

  char* begin() const { return m_begin; }
  char* ptr() const { return m_ptr; }
  char* end() const { return m_end; }
  int prot() const { return m_prot; }
  int flags() const { return m_flags; }

  uint32_t size() const { return static_cast<uint32_t>(m_end - m_ptr); }

  uint32_t page_align() const { return static_cast<uint32_t>(m_ptr - m_begin); }
  uint32_t page_align(uint32_t offset) const { return (page_align() + offset) % page_size(); }
  uint32_t pages_touched(uint32_t offset, uint32_t length) const {
    return (page_align(offset) + length + page_size() - 1) / page_size();
  }

  // Unmaps [begin, end) and makes this invalid. Throws internal_error when
  // invalid or when munmap fails.
  void unmap();

  // msync of [offset, offset + length) of the data, from the page boundary
  // at or below it; false when msync failed. Throws internal_error when
  // invalid, for length 0, or for a range beyond size().
  bool sync(uint32_t offset, uint32_t length, int flags);

  // A hint to the system (advice_normal to advice_dontneed) that never
  // changes the data; returns true. Throws internal_error as sync() does.
  bool advise(uint32_t offset, uint32_t length, int advice);

  // Faults every page of a writable mapping in, writable, in one system
  // call, so that data copied in later takes no page faults. Only a hint:
  // where the system cannot, nothing changes. Throws internal_error
  // "Called MemoryChunk::prefault_write() on an invalid object".
  void prefault_write();

  // One byte per page of pages_touched(offset, length) into buffer: 1 for
  // a resident page, 0 for one that is not; every page is 1 where the
  // system cannot tell. Throws internal_error as sync() does.
  void incore(char* buffer, uint32_t offset, uint32_t length);
  // True when every page of the range is resident. Throws as incore().
  bool is_incore(uint32_t offset, uint32_t length);

private:
  // A non-empty range inside the data, summed without 32-bit overflow.
  bool is_range(uint32_t offset, uint32_t length) const;

  char* m_begin = nullptr;
  char* m_ptr = nullptr;
  char* m_end = nullptr;
  int m_prot = 0;
  int m_flags = 0;
};

}  // namespace vandrel

#endif
