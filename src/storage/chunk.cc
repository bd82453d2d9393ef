#include "storage/chunk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

#include "vandrel/exceptions.h"
#include "vandrel/file.h"

namespace vandrel {

namespace {

// Less than this available for the caller counts as a full file system:
// backing one page of a hole can take more than the page (metadata,
// blocks the file system keeps back).
constexpr uint64_t full_file_system_margin = 1 << 20;

bool
is_file_system_full(const std::string& path) {
  struct statvfs fs;
  return ::statvfs(path.c_str(), &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < full_file_system_margin;
}

// The part after part, passing over parts that hold no bytes.
Chunk::iterator
next_part(Chunk& chunk, Chunk::iterator part) {
  do
    ++part;
  while (part != chunk.end() && part->size() == 0);

  return part;
}

// Calls op(part, data, length) for each piece of [position, position +
// length) in part order, as an access of the part, stopping early when op
// returns false; the result is false exactly then. The caller has checked
// the range. Throws the part's fault_error() when its mapping faulted.
template <typename Op>
bool
walk_parts(Chunk& chunk, uint32_t position, uint32_t length, Op op) {
  if (length == 0)
    return true;

  Chunk::iterator part = chunk.at_position(position);

  while (true) {
    Chunk::data_type memory = chunk.at_memory(position, part);
    uint32_t used = std::min(memory.length, length);
    bool more = true;
    auto piece = [&] { more = op(*part, memory.data, used); };

    part->access(piece);

    if (!more)
      return false;

    length -= used;
    part = next_part(chunk, part);

    if (length == 0 || part == chunk.end())
      return true;

    position = part->position();
  }
}

}  // namespace

std::string
ChunkPart::file_name() const {
  return m_file != nullptr ? m_file->frozen_path() : std::string("mapped file");
}

// A file that kept its size faults where the file system cannot back a
// page of a hole: on tmpfs even a read of one needs a page of its own.
storage_error
ChunkPart::fault_error() const {
  if (m_file != nullptr && m_file->is_correct_size() && is_file_system_full(m_file->frozen_path()))
    return storage_error(file_name() + ": " + std::strerror(ENOSPC));

  return storage_error(file_name() + ": the file was truncated or changed while mapped");
}

void
ChunkPart::clear() {
  if (m_mapped != MAPPED_MMAP)
    throw internal_error("ChunkPart::clear() only MAPPED_MMAP supported.");

  if (m_chunk.is_valid())
    m_chunk.unmap();
}

uint32_t
ChunkPart::incore_length(uint32_t pos) {
  // A pos before the part wraps around and fails the same test.
  uint32_t offset = pos - m_position;

  if (offset >= size())
    throw internal_error("ChunkPart::incore_length(...) got invalid position");

  uint32_t length = size() - offset;
  uint32_t page_size = MemoryChunk::page_size();

  // Queried a window of pages at a time, so that no buffer is allocated.
  // Every window after the first starts on a page boundary.
  char resident[64];
  uint32_t counted = 0;

  while (counted != length) {
    uint32_t start = offset + counted;
    uint32_t align = m_chunk.page_align(start);
    uint32_t window = std::min(length - counted, static_cast<uint32_t>(sizeof(resident)) * page_size - align);

    m_chunk.incore(resident, start, window);

    for (uint32_t page = 0, pages = m_chunk.pages_touched(start, window); page != pages; ++page)
      if (resident[page] == 0)
        return page == 0 ? counted : counted + page * page_size - align;

    counted += window;
  }

  return length;
}

bool
Chunk::is_all_valid() const {
  return !empty() && std::all_of(begin(), end(), [](const ChunkPart& part) { return part.is_valid(); });
}

void
Chunk::push_back(ChunkPart::mapped_type type, const MemoryChunk& c, const File* file) {
  base_type::push_back(ChunkPart(type, c, m_chunkSize, file));

  m_chunkSize += c.size();
  m_prot &= c.prot();
}

void
Chunk::clear() {
  for (ChunkPart& part : *this)
    part.clear();

  base_type::clear();
  m_chunkSize = 0;
  m_prot = ~0;
}

Chunk::iterator
Chunk::at_position(uint32_t pos) {
  if (pos >= m_chunkSize)
    throw internal_error("Chunk::at_position(...) tried to get Chunk position out of range.");

  // The last part that begins at or before pos. The parts are sorted by
  // position and the first begins at 0, so there is one. A part cleared
  // since it was added is found here and refused for its length.
  iterator part =
    std::upper_bound(begin(), end(), pos, [](uint32_t p, const ChunkPart& c) { return p < c.position(); }) - 1;

  if (part->size() == 0)
    throw internal_error("Chunk::at_position(...) tried to return a node with length 0");

  if (!part->is_contained(pos))
    throw internal_error("Chunk::at_position(...) might be mangled, at_position failed horribly");

  return part;
}

Chunk::data_type
Chunk::at_memory(uint32_t pos, iterator part) {
  if (part == end())
    throw internal_error("Chunk::at_memory(...) reached end.");

  if (!part->is_valid())
    throw internal_error("Chunk::at_memory(...) chunk part isn't valid.");

  if (!part->is_contained(pos))
    throw internal_error("Chunk::at_memory(...) out of range.");

  uint32_t offset = pos - part->position();

  return data_type{part->chunk().ptr() + offset, part->size() - offset};
}

bool
Chunk::to_buffer(void* buffer, uint32_t position, uint32_t length) {
  if (static_cast<uint64_t>(position) + length > m_chunkSize)
    throw internal_error("Chunk::to_buffer(...) position + length > m_chunkSize.");

  char* out = static_cast<char*>(buffer);

  return walk_parts(*this, position, length, [&out](ChunkPart&, const char* data, uint32_t used) {
    std::memcpy(out, data, used);
    out += used;
    return true;
  });
}

bool
Chunk::from_buffer(const void* buffer, uint32_t position, uint32_t length) {
  if (static_cast<uint64_t>(position) + length > m_chunkSize)
    throw internal_error("Chunk::from_buffer(...) position + length > m_chunkSize.");

  const char* in = static_cast<const char*>(buffer);

  return walk_parts(*this, position, length, [&in](ChunkPart&, char* data, uint32_t used) {
    std::memcpy(data, in, used);
    in += used;
    return true;
  });
}

bool
Chunk::compare_buffer(const void* buffer, uint32_t position, uint32_t length) {
  if (static_cast<uint64_t>(position) + length > m_chunkSize)
    throw internal_error("Chunk::compare_buffer(...) position + length > m_chunkSize.");

  const char* in = static_cast<const char*>(buffer);

  return walk_parts(*this, position, length, [&in](ChunkPart&, const char* data, uint32_t used) {
    bool equal = std::memcmp(data, in, used) == 0;
    in += used;
    return equal;
  });
}

uint32_t
Chunk::incore_length(uint32_t position) {
  iterator part = at_position(position);
  uint32_t total = 0;

  while (true) {
    uint32_t resident = part->incore_length(position);
    total += resident;

    if (position + resident != part->position() + part->size())
      return total;

    part = next_part(*this, part);

    if (part == end())
      return total;

    position = part->position();
  }
}

void
Chunk::preload(uint32_t position, uint32_t length, bool use_advise) {
  if (position >= m_chunkSize)
    throw internal_error("Chunk::preload(...) position > m_chunkSize.");

  length = std::min(length, m_chunkSize - position);

  walk_parts(*this, position, length, [use_advise](ChunkPart& part, const char* data, uint32_t used) {
    if (use_advise) {
      part.chunk().advise(static_cast<uint32_t>(data - part.chunk().ptr()), used, MemoryChunk::advice_willneed);
      return true;
    }

    // Storing into a volatile keeps the loads that fault the pages in.
    [[maybe_unused]] volatile char touched = 0;

    for (uint32_t offset = 0; offset < used; offset += 4096)
      touched = data[offset];

    touched = data[used - 1];
    return true;
  });
}

Chunk::iterator
Chunk::sync(int flags) {
  iterator failed = end();
  int error = 0;

  for (iterator part = begin(); part != end(); ++part) {
    if (!part->chunk().sync(0, part->size(), flags) && failed == end()) {
      failed = part;
      error = errno;
    }
  }

  if (failed != end())
    errno = error;

  return failed;
}

}  // namespace vandrel
