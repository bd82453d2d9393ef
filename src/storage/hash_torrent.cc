/*
 * Checks a download's existing data by fetching the chunks in m_ranges in order and handing each
 * valid one to the check slot. queue() drives this and keeps a bounded number outstanding, and
 * each receive_chunkdone() calls it again for more. m_outstanding is -1 when no check runs and
 * otherwise counts the chunks handed out. The end of a check, or its failure with m_errno set, is
 * announced through the m_delayChecked task, and confirm_checked() then closes a finished one.
 */
#include "storage/hash_torrent.h"

#include <algorithm>
#include <cerrno>

#include "core/globals.h"
#include "storage/chunk_list.h"
#include "vandrel/chunk_manager.h"
#include "vandrel/exceptions.h"

namespace vandrel {

HashTorrent::HashTorrent(ChunkList* chunk_list) : m_chunkList(chunk_list) {
  m_delayRetry.set_slot(ulex::mem_fn(this, &HashTorrent::receive_retry));
}

void
HashTorrent::receive_retry() {
  if (is_checking())
    queue(false);
}

bool
HashTorrent::start(bool quick) {
  if (m_position == m_chunkList->size())
    return true;

  if (m_position != 0)
    throw internal_error("HashTorrent::start() call failed.");

  m_outstanding = 0;
  queue(quick);

  // True means no position is left to queue; chunks handed out may still be outstanding.
  return m_position == m_chunkList->size();
}

void
HashTorrent::clear() {
  m_outstanding = -1;
  m_position = 0;
  m_errno = 0;

  ulex::priority_queue_erase(&taskScheduler, &m_delayChecked);
  ulex::priority_queue_erase(&taskScheduler, &m_delayRetry);
}

bool
HashTorrent::is_checked() const {
  // After clear() the position is 0, which would equal the size of an empty list, so that case is
  // excluded first.
  return !m_chunkList->empty() && m_position == m_chunkList->size() && m_outstanding == -1;
}

void
HashTorrent::confirm_checked() {
  if (m_outstanding != 0)
    throw internal_error("HashTorrent::confirm_checked() m_outstanding != 0.");

  m_outstanding = -1;
}

void
HashTorrent::receive_chunkdone() {
  if (m_outstanding <= 0)
    throw internal_error("HashTorrent::receive_chunkdone() m_outstanding <= 0.");

  m_hashed++;
  m_outstanding--;
  queue(false);
}

void
HashTorrent::receive_chunk_cleared(uint32_t index) {
  if (m_outstanding <= 0)
    throw internal_error("HashTorrent::receive_chunk_cleared() m_outstanding < 0.");

  if (m_ranges.has(index))
    throw internal_error("HashTorrent::receive_chunk_cleared() m_ranges.has(index).");

  m_outstanding--;
  // Puts the chunk back among those to check, so a pass started over after clear() will find it.
  m_ranges.insert(index, index + 1);
}

void
HashTorrent::queue(bool quick) {
  if (m_outstanding < 0)
    throw internal_error("HashTorrent::queue() called but it's not running.");

  while (m_position < m_chunkList->size()) {
    if (m_outstanding >= max_outstanding)
      return;

    Ranges::iterator range = m_ranges.find(m_position);

    // No range is left at or after the position, so the rest needs no check.
    if (range == m_ranges.end()) {
      m_position = m_chunkList->size();
      break;
    }

    // The range found may begin later: with [10, 20) position 3 moves to 10, while 12 stays.
    m_position = std::max(m_position, range->first);

    ChunkHandle handle = m_chunkList->get(m_position, false);
    int error = handle.error_number();

    if (quick) {
      if (m_outstanding != 0)
        throw internal_error("HashTorrent::queue() quick hashing but m_outstanding != 0.");

      // Data exists, so a full check is needed.
      if (handle.is_valid()) {
        m_chunkList->release(&handle);
        return;
      }

      // A missing file only means there is no data for this chunk, so the quick pass moves on.
      // Other errors stop it short of the end, and start() returns false.
      if (error != 0 && error != ENOENT)
        return;

      m_position++;
      continue;
    }

    if (error != 0 && error != ENOENT) {
      if (handle.is_valid())
        throw internal_error("HashTorrent::queue() error, but handle.is_valid().");

      // Tried again when the outstanding chunks come back.
      if (m_outstanding > 0)
        return;

      // Many downloads checked at once share the budget: each waits its
      // turn rather than fail for memory the others will give back.
      if (error == ENOMEM && is_memory_held()) {
        // The position has not moved, so the retry asks for the same chunk. Erasing first keeps a
        // single entry in the schedule.
        ulex::priority_queue_erase(&taskScheduler, &m_delayRetry);
        ulex::priority_queue_insert(&taskScheduler, &m_delayRetry,
                                    cachedTime + ulex::timer(int64_t(memory_retry_ms) * 1000));
        return;
      }

      // clear() resets m_errno and unschedules m_delayChecked, so both must be set after it.
      clear();
      m_errno = error;
      schedule_delay();
      return;
    }

    m_position++;

    if (handle.is_valid()) {
      // Counted before the slot runs, since receive_chunkdone() throws when nothing is
      // outstanding.
      m_outstanding++;
      m_slotCheck(handle);

    } else if (error == 0) {
      throw internal_error("Hash torrent errno == 0.");
    }
  }

  // With chunks still out, the last receive_chunkdone() comes back through queue() and gets here
  // with zero.
  if (m_outstanding == 0)
    schedule_delay();
}

bool
HashTorrent::is_memory_held() const {
  const ChunkManager* manager = m_chunkList->chunk_manager();
  // With no memory in use there is nothing to wait for, so ENOMEM then fails the check instead of
  // being retried forever.
  return manager != nullptr && manager->memory_usage() != 0;
}

void
HashTorrent::schedule_delay() {
  ulex::priority_queue_erase(&taskScheduler, &m_delayChecked);
  // Due at once, but run by the scheduler and not inside the caller, which may still be in start()
  // or queue().
  ulex::priority_queue_insert(&taskScheduler, &m_delayChecked, cachedTime);
}

}  // namespace vandrel
