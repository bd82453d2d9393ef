#ifndef VANDREL_CHUNK_MANAGER_H
#define VANDREL_CHUNK_MANAGER_H

#include <cstdint>
#include <vector>

#include "vandrel/export.h"

namespace vandrel {

class ChunkList;

// The library-wide budget of memory-mapped chunks and the write-back of
// written chunks across all downloads, reached through
// vandrel::chunk_manager(). It knows the chunk list of every download but
// owns none.
class VANDREL_EXPORT ChunkManager : private std::vector<ChunkList*> {
public:
  typedef std::vector<ChunkList*> base_type;

  using base_type::begin;
  using base_type::end;
  using base_type::size;
  using base_type::empty;

  // The budget is 4/5 of estimate_max_memory_usage().
  ChunkManager();
  // Throws internal_error while any chunk is still mapped.
  ~ChunkManager() noexcept(false);

  ChunkManager(const ChunkManager&) = delete;
  ChunkManager& operator=(const ChunkManager&) = delete;

  // Bytes currently mapped by all downloads.
  uint64_t memory_usage() const { return m_memoryUsage; }

  // The budget for mapped chunks, in bytes.
  uint64_t max_memory_usage() const { return m_maxMemoryUsage; }
  void set_max_memory_usage(uint64_t bytes) { m_maxMemoryUsage = bytes; }

  // Always write chunks back in the careful two-step way.
  bool safe_sync() const { return m_safeSync; }
  void set_safe_sync(bool state) { m_safeSync = state; }

  // Seconds after its last write past which a chunk's write-back is no
  // longer deferred.
  uint32_t timeout_sync() const { return m_timeoutSync; }
  void set_timeout_sync(uint32_t seconds) { m_timeoutSync = seconds; }

  // Upload preloading: 0 off, 1 by advice to the system, 2 by touching the
  // pages. Throws input_error above 2.
  uint32_t preload_type() const { return m_preloadType; }
  void set_preload_type(uint32_t type);

  // The smallest rest of a chunk, in bytes, worth preloading.
  uint32_t preload_min_size() const { return m_preloadMinSize; }
  void set_preload_min_size(uint32_t bytes) { m_preloadMinSize = bytes; }

  // Upload rate, in bytes per second, required per started 2 MiB of the
  // rest of a chunk before it is preloaded.
  uint32_t preload_required_rate() const { return m_preloadRequiredRate; }
  void set_preload_required_rate(uint32_t bytes) { m_preloadRequiredRate = bytes; }

  // How many upload requests preloaded their chunk and how many did not.
  uint32_t stats_preloaded() const { return m_statsPreloaded; }
  void set_stats_preloaded(uint32_t count) { m_statsPreloaded = count; }
  void inc_stats_preloaded() { m_statsPreloaded++; }

  uint32_t stats_not_preloaded() const { return m_statsNotPreloaded; }
  void set_stats_not_preloaded(uint32_t count) { m_statsNotPreloaded = count; }
  void inc_stats_not_preloaded() { m_statsNotPreloaded++; }

  // Registers a download's chunk list and makes this its manager.
  void insert(ChunkList* chunk_list);
  // Unregisters it (the last list takes its place) and clears its manager.
  // Throws internal_error when its sync queue is not empty or it is not
  // registered.
  void erase(ChunkList* chunk_list);

  // Charges a new mapping to the budget; false, with nothing charged, when
  // it does not fit. Past 3/4 of the budget other chunks are written back
  // first (see try_free_memory).
  bool allocate(uint32_t size);
  // Throws internal_error when size is more than is charged.
  void deallocate(uint32_t size);

  // Writes queued chunks back until usage has dropped by size, at most
  // once in 10 seconds of the cached time.
  void try_free_memory(uint64_t size);

  // Runs ChunkList::sync_chunks(flags) over the lists in a circle, each
  // call starting one list further on, and stops after a full circle or
  // once usage is below target.
  void sync_all(int flags, uint64_t target);

  // The deferrable write-back of every list, from the library's tick.
  void periodic_sync();

  // Free disk space below which chunks are written back synchronously:
  // usage plus 512 MiB.
  uint64_t safe_free_diskspace() const { return m_memoryUsage + (uint64_t(512) << 20); }

  // The soft address-space limit of the process, or 1 GiB when it is
  // unlimited or cannot be read.
  static uint64_t estimate_max_memory_usage();

private:
  uint64_t m_memoryUsage = 0;  // bytes of all mapped chunks
  uint64_t m_maxMemoryUsage;   // bytes
  bool m_safeSync = false;
  uint32_t m_timeoutSync = 600;  // seconds
  uint32_t m_preloadType = 0;
  uint32_t m_preloadMinSize = 262144;     // bytes
  uint32_t m_preloadRequiredRate = 5120;  // bytes per second
  uint32_t m_statsPreloaded = 0;
  uint32_t m_statsNotPreloaded = 0;
  int64_t m_lastFreed = 0;  // cached time in seconds of the last try_free_memory that synced
  uint32_t m_rotation = 0;  // where the last sync_all stopped
};

}  // namespace vandrel

#endif
