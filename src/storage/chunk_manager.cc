#include "vandrel/chunk_manager.h"

#include <algorithm>
#include <sys/resource.h>

#include "core/globals.h"
#include "storage/chunk_list.h"
#include "vandrel/exceptions.h"

namespace vandrel {

namespace {

constexpr uint64_t fallback_memory = uint64_t(1) << 30;

// Seconds between two write-backs forced by allocation.
constexpr int64_t free_interval = 10;

}  // namespace

// Four fifths, rounded down, without overflow for limits near 2^64.
ChunkManager::ChunkManager()
    : m_maxMemoryUsage(estimate_max_memory_usage() / 5 * 4 + estimate_max_memory_usage() % 5 * 4 / 5) {}

ChunkManager::~ChunkManager() noexcept(false) {
  if (m_memoryUsage != 0)
    throw internal_error("ChunkManager::~ChunkManager() m_memoryUsage != 0.");
}

void
ChunkManager::set_preload_type(uint32_t type) {
  if (type > 2)
    throw input_error("Preload type must be between 0 and 2.");

  m_preloadType = type;
}

void
ChunkManager::insert(ChunkList* chunk_list) {
  chunk_list->set_chunk_manager(this);
  base_type::push_back(chunk_list);
}

void
ChunkManager::erase(ChunkList* chunk_list) {
  if (chunk_list->queue_size() != 0)
    throw internal_error("ChunkManager::erase(...) chunkList->queue_size() != 0.");

  iterator itr = std::find(base_type::begin(), base_type::end(), chunk_list);

  if (itr == base_type::end())
    throw internal_error("ChunkManager::erase(...) itr == base_type::end().");

  *itr = base_type::back();
  base_type::pop_back();
  chunk_list->set_chunk_manager(nullptr);
}

bool
ChunkManager::allocate(uint32_t size) {
  if (m_memoryUsage + size > m_maxMemoryUsage / 4 * 3)
    try_free_memory(m_maxMemoryUsage / 4);

  // At the limit, queued chunks are written back at once, whenever the
  // last attempt was: a fast download fills the budget well within the
  // pacing interval, and refusing would fail it while memory can be freed.
  if (m_memoryUsage + size > m_maxMemoryUsage)
    sync_all(0, m_maxMemoryUsage / 4 * 3);

  if (m_memoryUsage + size > m_maxMemoryUsage)
    return false;

  m_memoryUsage += size;
  return true;
}

void
ChunkManager::deallocate(uint32_t size) {
  if (size > m_memoryUsage)
    throw internal_error("ChunkManager::deallocate(...) size > m_memoryUsage.");

  m_memoryUsage -= size;
}

void
ChunkManager::try_free_memory(uint64_t size) {
  if (cachedTime.seconds() - m_lastFreed <= free_interval)
    return;

  sync_all(0, m_memoryUsage > size ? m_memoryUsage - size : 0);
  m_lastFreed = cachedTime.seconds();
}

// A storage error reported by a list reaches the client, which may remove
// a download and with it a list, so the walk stops when the table shrank
// under it.
void
ChunkManager::sync_all(int flags, uint64_t target) {
  if (empty())
    return;

  uint32_t count = static_cast<uint32_t>(size());
  uint32_t position = (m_rotation % count + 1) % count;

  for (uint32_t visited = 0; visited != count && position < size(); ++visited) {
    (*this)[position]->sync_chunks(flags);
    position = (position + 1) % count;

    if (m_memoryUsage < target)
      break;
  }

  m_rotation = position;
}

void
ChunkManager::periodic_sync() {
  sync_all(ChunkList::sync_deferrable, 0);
}

uint64_t
ChunkManager::estimate_max_memory_usage() {
  rlimit limit;

  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return fallback_memory;

  return limit.rlim_cur;
}

}  // namespace vandrel
