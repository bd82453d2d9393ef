#include "storage/memory_chunk.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

const uint32_t page_size_value = static_cast<uint32_t>(::getpagesize());

// The advice values of the interface, indexed, as the system's own.
const int system_advice[] = {
  POSIX_MADV_NORMAL, POSIX_MADV_RANDOM, POSIX_MADV_SEQUENTIAL, POSIX_MADV_WILLNEED, POSIX_MADV_DONTNEED,
};

// The residency vector is unsigned char* on some systems and char* on
// others; the call's own parameter type is taken from its signature.
template <typename Addr, typename Vec>
int
call_mincore(int (*residency)(Addr*, size_t, Vec*), void* addr, size_t length, char* buffer) {
  return residency(addr, length, reinterpret_cast<Vec*>(buffer));
}

}  // namespace

uint32_t
MemoryChunk::page_size() {
  return page_size_value;
}

MemoryChunk::MemoryChunk(char* begin, char* ptr, char* end, int prot, int flags)
    : m_begin(begin),
      m_ptr(ptr),
      m_end(end),
      m_prot(prot),
      m_flags(flags) {
  if (begin == nullptr)
    throw internal_error("MemoryChunk::MemoryChunk(...) received ptr == NULL");

  if (ptr - begin >= static_cast<std::ptrdiff_t>(page_size()))
    throw internal_error("MemoryChunk::MemoryChunk(...) received an page alignment >= page size");

  if (reinterpret_cast<uintptr_t>(begin) % page_size() != 0)
    throw internal_error("MemoryChunk::MemoryChunk(...) is not aligned to a page");
}

// Each page is read once, which maps the system's zero page: residency then
// counts the range as resident, and a hash of it never waits for a read.
MemoryChunk
MemoryChunk::create_zeros(uint32_t length, int prot) {
  void* map = ::mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

  if (map == MAP_FAILED)
    return MemoryChunk();

  char* begin = static_cast<char*>(map);

  if (prot & prot_read)
    for (uint32_t offset = 0; offset < length; offset += page_size())
      static_cast<void>(*static_cast<volatile char*>(begin + offset));

  return MemoryChunk(begin, begin, begin + length, prot, MAP_PRIVATE);
}

void
MemoryChunk::unmap() {
  if (!is_valid())
    throw internal_error("MemoryChunk::unmap() called on an invalid object");

  if (::munmap(m_begin, m_end - m_begin) != 0)
    throw internal_error(std::string("MemoryChunk::unmap() system call failed: ") + std::strerror(errno));

  *this = MemoryChunk();
}

bool
MemoryChunk::is_range(uint32_t offset, uint32_t length) const {
  return length != 0 && static_cast<uint64_t>(offset) + length <= size();
}

bool
MemoryChunk::sync(uint32_t offset, uint32_t length, int flags) {
  if (!is_valid())
    throw internal_error("Called MemoryChunk::sync() on an invalid object");

  if (!is_range(offset, length))
    throw internal_error("MemoryChunk::sync(...) received out-of-range input");

  uint32_t align = page_align(offset);

  return ::msync(m_ptr + offset - align, length + align, flags) == 0;
}

void
MemoryChunk::prefault_write() {
  if (!is_valid())
    throw internal_error("Called MemoryChunk::prefault_write() on an invalid object");

#ifdef MADV_POPULATE_WRITE
  ::madvise(m_begin, m_end - m_begin, MADV_POPULATE_WRITE);
#endif
}

bool
MemoryChunk::advise(uint32_t offset, uint32_t length, int advice) {
  if (!is_valid())
    throw internal_error("Called MemoryChunk::advise() on an invalid object");

  if (!is_range(offset, length))
    throw internal_error("MemoryChunk::advise(...) received out-of-range input");

  // Only a hint: a refusal or an advice outside the table changes nothing.
  if (advice >= advice_normal && advice <= advice_dontneed) {
    uint32_t align = page_align(offset);
    ::posix_madvise(m_ptr + offset - align, length + align, system_advice[advice]);
  }

  return true;
}

void
MemoryChunk::incore(char* buffer, uint32_t offset, uint32_t length) {
  if (!is_valid())
    throw internal_error("Called MemoryChunk::incore(...) on an invalid object");

  if (!is_range(offset, length))
    throw internal_error("MemoryChunk::incore(...) received out-of-range input");

  uint32_t align = page_align(offset);
  uint32_t pages = pages_touched(offset, length);

  // Where the system cannot tell, every page counts as resident, so that
  // callers waiting for residency never wait forever.
  if (call_mincore(&::mincore, m_ptr + offset - align, length + align, buffer) != 0) {
    std::memset(buffer, 1, pages);
    return;
  }

  // Only the lowest bit is defined.
  for (uint32_t i = 0; i != pages; ++i)
    buffer[i] &= 1;
}

bool
MemoryChunk::is_incore(uint32_t offset, uint32_t length) {
  std::vector<char> resident(pages_touched(offset, length));

  incore(resident.data(), offset, length);

  for (char page : resident)
    if (page == 0)
      return false;

  return true;
}

}  // namespace vandrel
