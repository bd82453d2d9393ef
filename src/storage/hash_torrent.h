#ifndef VANDREL_STORAGE_HASH_TORRENT_H
#define VANDREL_STORAGE_HASH_TORRENT_H

#include <cstdint>

#include <sigc++/functors/slot.h>

#include "storage/chunk_handle.h"
#include "ulex/priority_queue.h"
#include "ulex/ranges.h"

namespace vandrel {

class ChunkList;

// Drives a download's check of its existing data: walks the chunk indices
// in the ranges, maps each chunk read-only and hands it to the check
// callback for hashing, at most 30 at a time, and fires the delay task when
// every index is handled or a mapping error stopped the check.
class HashTorrent {
public:
  typedef ulex::ranges<uint32_t> Ranges;
  typedef sigc::slot<void, ChunkHandle> slot_chunk_handle;

  // Chunks mapped for the check and not yet answered, at most.
  static constexpr int32_t max_outstanding = 30;

  // Milliseconds between tries to map a chunk while the memory budget is
  // held by others.
  static constexpr int32_t memory_retry_ms = 100;

  explicit HashTorrent(ChunkList* chunk_list);
  ~HashTorrent() { clear(); }

  HashTorrent(const HashTorrent&) = delete;
  HashTorrent& operator=(const HashTorrent&) = delete;

  // Starts the check and returns whether every index has been handed out
  // or skipped (at once when that was already so). Quick mode only looks
  // for data: it stops, returning false, at the first chunk that maps.
  // Throws internal_error when a check was started and not cleared.
  bool start(bool quick);

  // Back to idle: not checking, position 0, no error, delay task off.
  void clear();

  bool is_checking() const { return m_outstanding >= 0; }
  // Every index handled and the check confirmed.
  bool is_checked() const;

  // Ends a check whose chunks have all been answered. Throws internal_error
  // while chunks are outstanding.
  void confirm_checked();

  // Hands out chunks from position on. A chunk that does not fit the
  // memory budget while others hold some of it is tried again later; any
  // other mapping failure ends the check once nothing is outstanding.
  // Throws internal_error when not checking.
  void queue(bool quick);

  // A handed-out chunk was hashed; hands out more. Throws internal_error
  // when none is outstanding.
  void receive_chunkdone();
  // A handed-out chunk came back unhashed; its index is checked again
  // later. Throws internal_error when none is outstanding or the index is
  // still to be checked.
  void receive_chunk_cleared(uint32_t index);

  uint32_t position() const { return m_position; }
  // Chunks read and hashed by the checks so far.
  uint32_t chunks_hashed() const { return m_hashed; }
  int32_t outstanding() const { return m_outstanding; }
  // errno of the mapping failure that stopped the check; 0 otherwise.
  int error_number() const { return m_errno; }

  // The chunk indices still to check.
  Ranges& ranges() { return m_ranges; }

  // Receives each mapped chunk to queue for hashing.
  slot_chunk_handle& slot_check() { return m_slotCheck; }
  // Fired from the scheduler at the end of a check; the owner gives it its
  // slot.
  ulex::priority_item& delay_checked() { return m_delayChecked; }

private:
  void schedule_delay();
  // Whether the budget is held by others: memory may come free.
  bool is_memory_held() const;
  void receive_retry();

  uint32_t m_position = 0;     // next chunk index to consider
  int32_t m_outstanding = -1;  // -1 while not checking
  uint32_t m_hashed = 0;
  Ranges m_ranges;
  ChunkList* m_chunkList;
  slot_chunk_handle m_slotCheck;
  int m_errno = 0;
  ulex::priority_item m_delayChecked;
  ulex::priority_item m_delayRetry;  // queue() again, while memory is short
};

}  // namespace vandrel

#endif
